// Vector addition: one thread per element, every call checked.
#include <cstdio>
#include <cstdlib>
#include <cuda_runtime.h>

#define CHECK(call)                                                       \
  do {                                                                    \
    cudaError_t err = (call);                                             \
    if (err != cudaSuccess) {                                             \
      fprintf(stderr, "CUDA error at %s:%d: %s\n", __FILE__, __LINE__,    \
              cudaGetErrorString(err));                                   \
      exit(EXIT_FAILURE);                                                 \
    }                                                                     \
  } while (0)

__global__ void vectorAdd(const float* a, const float* b, float* c, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) c[i] = a[i] + b[i];
}

int main() {
  const int n = 50000;
  const size_t size = n * sizeof(float);
  float* h_a = (float*)malloc(size);
  float* h_b = (float*)malloc(size);
  float* h_c = (float*)malloc(size);
  for (int i = 0; i < n; ++i) {
    h_a[i] = i * 0.5f;
    h_b[i] = 1.0f / (i + 1);
  }

  float *d_a, *d_b, *d_c;
  CHECK(cudaMalloc(&d_a, size));
  CHECK(cudaMalloc(&d_b, size));
  CHECK(cudaMalloc(&d_c, size));
  CHECK(cudaMemcpy(d_a, h_a, size, cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_b, h_b, size, cudaMemcpyHostToDevice));

  int threadsPerBlock = 256;
  int blocksPerGrid = (n + threadsPerBlock - 1) / threadsPerBlock;
  vectorAdd<<<blocksPerGrid, threadsPerBlock>>>(d_a, d_b, d_c, n);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  CHECK(cudaMemcpy(h_c, d_c, size, cudaMemcpyDeviceToHost));

  int errors = 0;
  for (int i = 0; i < n; ++i) {
    if (h_c[i] != h_a[i] + h_b[i]) ++errors;
  }
  printf("vectorAdd of %d elements with %d blocks of %d threads: %s\n", n, blocksPerGrid,
         threadsPerBlock, errors == 0 ? "PASSED" : "FAILED");

  CHECK(cudaFree(d_a));
  CHECK(cudaFree(d_b));
  CHECK(cudaFree(d_c));
  free(h_a);
  free(h_b);
  free(h_c);
  return errors == 0 ? 0 : 1;
}
