// The Monte Carlo estimate of pi of a first course: each thread draws one point of the unit
// square from a generator of its own and counts it when it lies inside the quarter circle.
#include <cuda_runtime.h>
#include <curand_kernel.h>

#include <cstdio>
#include <cstdlib>

#define CHECK(call)                                                               \
  do {                                                                            \
    const cudaError_t status = (call);                                            \
    if (status != cudaSuccess) {                                                  \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__,                     \
                   cudaGetErrorString(status));                                   \
      std::exit(1);                                                               \
    }                                                                             \
  } while (0)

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
  const int threads = 256;
  unsigned long long* inside = nullptr;
  unsigned long long count = 0;
  CHECK(cudaMalloc(&inside, sizeof count));
  CHECK(cudaMemcpy(inside, &count, sizeof count, cudaMemcpyHostToDevice));

  cudaLaunchConfig_t config = {};
  config.gridDim = dim3((samples + threads - 1) / threads);
  config.blockDim = dim3(threads);
  CHECK(cudaLaunchKernelEx(&config, count_inside, 1234ull, samples, inside));
  CHECK(cudaMemcpy(&count, inside, sizeof count, cudaMemcpyDeviceToHost));
  CHECK(cudaFree(inside));

  std::printf("pi is about %.6f (%llu of %d points inside)\n", 4.0 * count / samples, count,
              samples);
  return 0;
}
