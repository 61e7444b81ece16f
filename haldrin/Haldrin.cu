// Adds one to each entry of a short vector on the GPU and prints it before and after.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>

#include "gpu_conventions.h"

__global__ void suma1(float* d_vector, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  d_vector[i] = d_vector[i] + 1.0f;
}

static void print_vector(const float* vector, int N) {
  for (int i = 0; i < N; ++i) printf("%f ", vector[i]);
}

int main() {
  const int N = 24;
  const dim3 block(8, 1, 1);
  const dim3 grid(static_cast<unsigned>(N) / block.x, 1, 1);
  const size_t bytes = N * sizeof(float);

  float* vector = static_cast<float*>(malloc(bytes));
  if (vector == nullptr) {
    fprintf(stderr, "Haldrin: out of host memory\n");
    return EXIT_FAILURE;
  }
  for (int i = 0; i < N; ++i) vector[i] = static_cast<float>(i % 10);

  puts("Antes: ");
  print_vector(vector, N);

  float* d_vector = nullptr;
  CUDA_CHECK(cudaMalloc(&d_vector, bytes));
  CUDA_CHECK(cudaMemcpy(d_vector, vector, bytes, cudaMemcpyHostToDevice));
  const cudaLaunchConfig_t config = default_launch(grid, block);
  cudaLaunchKernelEx(&config, suma1, d_vector, N);
  CUDA_CHECK(cudaMemcpy(vector, d_vector, bytes, cudaMemcpyDeviceToHost));
  CUDA_CHECK_LAST("Error...");

  puts("\n\nDespues: ");
  print_vector(vector, N);

  CUDA_CHECK(cudaFree(d_vector));
  free(vector);
  // Standard output is buffered: a full device or a closed descriptor shows only here.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "Haldrin: its output could not be written in full\n");
    return EXIT_FAILURE;
  }
  return 0;
}
