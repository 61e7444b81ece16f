// The Monte Carlo estimate of pi of a first course: each thread draws one point of the unit
// square from a generator of its own and counts it when it lies inside the quarter circle.
#include <cuda_runtime.h>
#include <curand.h>
#include <curand_kernel.h>

#include <cstdio>

#include "gpu_conventions.h"

__global__ void count_inside(unsigned long long seed, int samples, unsigned long long* inside) {
  const int id = blockIdx.x * blockDim.x + threadIdx.x;
  if (id >= samples) return;
  curandState state;
  curand_init(seed, id, 0, &state);
  const float x = curand_uniform(&state);
  const float y = curand_uniform(&state);
  if (x * x + y * y <= 1.0f) atomicAdd(inside, 1ull);
}

int main() {
  const int samples = 1 << 22;
  const unsigned threads = 256;
  unsigned long long* inside = nullptr;
  unsigned long long count = 0;
  CUDA_CHECK(cudaMalloc(&inside, sizeof count));
  CUDA_CHECK(cudaMemcpy(inside, &count, sizeof count, cudaMemcpyHostToDevice));

  const cudaLaunchConfig_t config = default_launch(blocks_for(samples, threads), threads);
  CUDA_CHECK(cudaLaunchKernelEx(&config, count_inside, 1234ull, samples, inside));
  CUDA_CHECK(cudaMemcpy(&count, inside, sizeof count, cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaFree(inside));

  std::printf("pi is about %.6f (%llu of %d points inside)\n", 4.0 * count / samples, count,
              samples);
  return 0;
}
