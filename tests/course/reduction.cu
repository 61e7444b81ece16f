// Sum reduction: each block reduces its part in dynamic shared memory (sized by the third launch
// parameter), a second launch adds the blocks' sums. Templated on the element type.
#include <cstdio>
#include <cstdlib>
#include <cuda_runtime.h>

#define CHECK(call)                                                      \
  do {                                                                   \
    cudaError_t e = (call);                                              \
    if (e != cudaSuccess) {                                              \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__,                 \
              cudaGetErrorString(e));                                    \
      exit(1);                                                           \
    }                                                                    \
  } while (0)

template <typename T>
__global__ void reduceSum(const T* input, T* output, unsigned int n) {
  extern __shared__ unsigned char smem[];
  T* sdata = reinterpret_cast<T*>(smem);
  unsigned int tid = threadIdx.x;
  unsigned int i = blockIdx.x * blockDim.x * 2 + threadIdx.x;
  T sum = 0;
  if (i < n) sum = input[i];
  if (i + blockDim.x < n) sum += input[i + blockDim.x];
  sdata[tid] = sum;
  __syncthreads();
  for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
    if (tid < s) sdata[tid] += sdata[tid + s];
    __syncthreads();
  }
  if (tid == 0) output[blockIdx.x] = sdata[0];
}

template <typename T>
T sumOnDevice(const T* d_in, unsigned int n, unsigned int threads) {
  unsigned int blocks = (n + threads * 2 - 1) / (threads * 2);
  T* d_partial;
  T* d_total;
  CHECK(cudaMalloc(&d_partial, blocks * sizeof(T)));
  CHECK(cudaMalloc(&d_total, sizeof(T)));
  reduceSum<T><<<blocks, threads, threads * sizeof(T)>>>(d_in, d_partial, n);
  CHECK(cudaGetLastError());
  // The partial sums fit one block of `threads` (blocks <= 2 * threads here).
  reduceSum<<<1, threads, threads * sizeof(T)>>>(static_cast<const T*>(d_partial), d_total, blocks);
  CHECK(cudaGetLastError());
  T total;
  CHECK(cudaMemcpy(&total, d_total, sizeof(T), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_partial));
  CHECK(cudaFree(d_total));
  return total;
}

int main() {
  const unsigned int n = 1 << 18;
  int* h = (int*)malloc(n * sizeof(int));
  long long expected = 0;
  for (unsigned int i = 0; i < n; ++i) {
    h[i] = (int)(i % 201) - 100;
    expected += h[i];
  }
  int* d;
  CHECK(cudaMalloc(&d, n * sizeof(int)));
  CHECK(cudaMemcpy(d, h, n * sizeof(int), cudaMemcpyHostToDevice));
  int gpu = sumOnDevice(static_cast<const int*>(d), n, 256);

  double* hd = (double*)malloc(n * sizeof(double));
  double expected_d = 0;
  for (unsigned int i = 0; i < n; ++i) {
    hd[i] = (i % 64) * 0.25;
    expected_d += hd[i];
  }
  double* dd;
  CHECK(cudaMalloc(&dd, n * sizeof(double)));
  CHECK(cudaMemcpy(dd, hd, n * sizeof(double), cudaMemcpyHostToDevice));
  double gpu_d = sumOnDevice(static_cast<const double*>(dd), n, 512);

  printf("int sum: %d (expected %lld)\n", gpu, expected);
  printf("double sum: %.2f (expected %.2f)\n", gpu_d, expected_d);
  CHECK(cudaFree(d));
  CHECK(cudaFree(dd));
  free(h);
  free(hd);
  return gpu == expected && gpu_d == expected_d ? 0 : 1;
}
