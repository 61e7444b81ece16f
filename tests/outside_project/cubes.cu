// A kernel program of a project outside this one: a triple-chevron launch over more threads
// than values, and the conventions header's checks.
#include <cuda_runtime.h>

#include <cstdio>

#include "gpu_conventions.h"

__global__ void cube(int* values, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) values[i] = i * i * i;
}

int main() {
  const int n = 10;
  int* values_dev = nullptr;
  CUDA_CHECK(cudaMalloc(&values_dev, n * sizeof(int)));
  cube<<<blocks_for(n, 4), 4>>>(values_dev, n);
  CUDA_CHECK_LAST("cube");
  int values[n];
  CUDA_CHECK(cudaMemcpy(values, values_dev, sizeof values, cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaFree(values_dev));
  for (const int value : values) std::printf("%d ", value);
  std::printf("\n");
  return 0;
}
