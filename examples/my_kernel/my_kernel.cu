// A kernel program of your own, to start from: squares eight numbers on the GPU and prints them.
#include <cuda_runtime.h>

#include <cstdio>

#include "gpu_conventions.h"

__global__ void square(float* values, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  values[i] = values[i] * values[i];
}

int main() {
  const int N = 8;
  float values[N];
  for (int i = 0; i < N; ++i) values[i] = static_cast<float>(i);

  float* values_dev = nullptr;
  CUDA_CHECK(cudaMalloc(&values_dev, sizeof values));
  CUDA_CHECK(cudaMemcpy(values_dev, values, sizeof values, cudaMemcpyHostToDevice));
  const unsigned threads = 4;
  square<<<blocks_for(N, threads), threads>>>(values_dev, N);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaMemcpy(values, values_dev, sizeof values, cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaFree(values_dev));

  for (int i = 0; i < N; ++i) printf("%g ", values[i]);
  printf("\n");
  return 0;
}
