// Histogram of bytes: each block counts into a private histogram in dynamic shared memory with
// shared atomics, then adds it to the global one with global atomics.
#include <cstdio>
#include <cstdlib>
#include <cuda_runtime.h>

#define CHECK(call)                                                                   \
  do {                                                                                \
    cudaError_t err = call;                                                           \
    if (err != cudaSuccess) {                                                         \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, cudaGetErrorString(err));    \
      exit(1);                                                                        \
    }                                                                                 \
  } while (0)

__global__ void histogram(const unsigned char* data, int n, unsigned int* bins, int nbins) {
  extern __shared__ unsigned int local[];
  for (int b = threadIdx.x; b < nbins; b += blockDim.x) local[b] = 0;
  __syncthreads();
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    atomicAdd(&local[data[i] % nbins], 1u);
  }
  __syncthreads();
  for (int b = threadIdx.x; b < nbins; b += blockDim.x) atomicAdd(&bins[b], local[b]);
}

int main() {
  const int n = 1 << 20, nbins = 200;
  unsigned char* data = (unsigned char*)malloc(n);
  unsigned int expected[nbins] = {0}, result[nbins];
  unsigned int seed = 12345;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    data[i] = (unsigned char)(seed >> 16);
    expected[data[i] % nbins]++;
  }
  unsigned char* d_data;
  unsigned int* d_bins;
  CHECK(cudaMalloc(&d_data, n));
  CHECK(cudaMalloc(&d_bins, nbins * sizeof(unsigned int)));
  CHECK(cudaMemcpy(d_data, data, n, cudaMemcpyHostToDevice));
  unsigned int zeros[nbins] = {0};
  CHECK(cudaMemcpy(d_bins, zeros, sizeof zeros, cudaMemcpyHostToDevice));

  histogram<<<64, 256, nbins * sizeof(unsigned int)>>>(d_data, n, d_bins, nbins);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(result, d_bins, sizeof result, cudaMemcpyDeviceToHost));

  int wrong = 0;
  unsigned long long total = 0;
  for (int b = 0; b < nbins; ++b) {
    wrong += result[b] != expected[b];
    total += result[b];
  }
  printf("histogram of %d bytes into %d bins: %llu counted, %d bins wrong\n", n, nbins, total,
         wrong);
  CHECK(cudaFree(d_data));
  CHECK(cudaFree(d_bins));
  free(data);
  return wrong != 0;
}
