// SAXPY with a grid-stride loop: a fixed grid covers any n.
#include <cstdio>
#include <vector>
#include <cuda_runtime.h>

#define CUDA_CHECK(call)                                                               \
  do {                                                                                 \
    cudaError_t status = call;                                                         \
    if (status != cudaSuccess) {                                                       \
      printf("%s:%d: %s\n", __FILE__, __LINE__, cudaGetErrorString(status));           \
      return 1;                                                                        \
    }                                                                                  \
  } while (0)

__global__ void saxpy(int n, float a, const float* x, float* y) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    y[i] = a * x[i] + y[i];
  }
}

int main() {
  const int n = 1 << 20;
  const float a = 2.5f;
  std::vector<float> x(n), y(n), expected(n);
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<float>(i % 1000) / 7.0f;
    y[i] = static_cast<float>(i % 13);
    expected[i] = a * x[i] + y[i];
  }
  float *d_x, *d_y;
  CUDA_CHECK(cudaMalloc(&d_x, n * sizeof(float)));
  CUDA_CHECK(cudaMalloc(&d_y, n * sizeof(float)));
  CUDA_CHECK(cudaMemcpy(d_x, x.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_y, y.data(), n * sizeof(float), cudaMemcpyHostToDevice));

  // 32 blocks of 256 threads: each thread strides over the array.
  saxpy<<<32, 256>>>(n, a, d_x, d_y);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaMemcpy(y.data(), d_y, n * sizeof(float), cudaMemcpyDeviceToHost));

  int mismatches = 0;
  for (int i = 0; i < n; ++i) mismatches += y[i] != expected[i];
  printf("saxpy: %d mismatches in %d elements\n", mismatches, n);
  cudaFree(d_x);
  cudaFree(d_y);
  return mismatches != 0;
}
