// Kernels that cooperate, in a source of their own: the loops of the other kernels of a source
// that holds one are not vectorised.
#include <cuda_runtime.h>

#include "gpu_conventions.h"
#include "matmul_tile.h"
#include "reduce_block.h"

__global__ void reduce_shared(const int* in, int* sums) {
  __shared__ int partial[kReduceThreads];
  reduce_block(in, sums, threadIdx.x, blockIdx.x, partial, [] { __syncthreads(); });
}

__global__ void histogram_shared(const unsigned char* in, unsigned* bins, int N) {
  __shared__ unsigned local[256];
  local[threadIdx.x] = 0;
  __syncthreads();
  const int stride = static_cast<int>(gridDim.x * blockDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < N; i += stride) {
    atomicAdd(&local[in[i]], 1u);
  }
  __syncthreads();
  atomicAdd(&bins[threadIdx.x], local[threadIdx.x]);
}

__global__ void matmul_shared(const float* a, const float* b, float* c, int n) {
  __shared__ float as[kMatmulTile][kMatmulTile];
  __shared__ float bs[kMatmulTile][kMatmulTile];
  matmul_tiled(a, b, c, n, threadIdx.x, threadIdx.y, blockIdx.x, blockIdx.y, as, bs,
               [] { __syncthreads(); });
}

// Warp 0 of each block shuffles `reps` times while the block's other warps wait at its barrier,
// or, with `all`, every warp shuffles.
__global__ void shuffles_among_waiting(int* out, int reps, int all) {
  int v = static_cast<int>(threadIdx.x);
  if (all || threadIdx.x < warpSize) {
    for (int r = 0; r < reps; ++r) v += __shfl_xor_sync(0xffffffffu, v, 1);
  }
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

// Barriers and nothing else: each thread waits `reps` times.
__global__ void barrier_loop(int* out, int reps) {
  int v = static_cast<int>(threadIdx.x);
  for (int r = 0; r < reps; ++r) {
    __syncthreads();
    v += r;
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

extern "C" void CUDA_barrier_loop(int* out, unsigned blocks, unsigned threads, int reps) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(threads));
  CUDA_CHECK(cudaLaunchKernelEx(&config, barrier_loop, out, reps));
}

extern "C" void CUDA_reduce_shared(const int* in, int* sums, int N) {
  const cudaLaunchConfig_t config = default_launch(dim3(N / kReduceThreads), dim3(kReduceThreads));
  CUDA_CHECK(cudaLaunchKernelEx(&config, reduce_shared, in, sums));
}

extern "C" void CUDA_histogram_shared(const unsigned char* in, unsigned* bins, int N,
                                      unsigned blocks) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(256));
  CUDA_CHECK(cudaLaunchKernelEx(&config, histogram_shared, in, bins, N));
}

extern "C" void CUDA_matmul_tiled(const float* a, const float* b, float* c, int n) {
  const unsigned tiles = static_cast<unsigned>(n) / kMatmulTile;
  const cudaLaunchConfig_t config =
      default_launch(dim3(tiles, tiles), dim3(kMatmulTile, kMatmulTile));
  CUDA_CHECK(cudaLaunchKernelEx(&config, matmul_shared, a, b, c, n));
}

extern "C" void CUDA_shuffles_among_waiting(int* out, unsigned blocks, int reps, int all) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(1024));
  CUDA_CHECK(cudaLaunchKernelEx(&config, shuffles_among_waiting, out, reps, all));
}
