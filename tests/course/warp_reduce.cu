// Sum of an array with cooperative groups: each warp-sized tile reduces its values with
// cg::reduce, the block's tiles meet in shared memory, and one atomic per block adds the total.
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cuda_runtime.h>

#include <vector>

#include "check.h"

namespace cg = cooperative_groups;

#define BLOCK 256

__global__ void sum_kernel(const int* in, long long* total, int n) {
  __shared__ int tile_sums[BLOCK / 32];
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);

  int mine = 0;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    mine += in[i];
  }
  int tile_sum = cg::reduce(tile, mine, cg::plus<int>());
  if (tile.thread_rank() == 0) tile_sums[tile.meta_group_rank()] = tile_sum;
  block.sync();

  if (tile.meta_group_rank() == 0) {
    int v = tile.thread_rank() < tile.meta_group_size() ? tile_sums[tile.thread_rank()] : 0;
    for (int offset = tile.size() / 2; offset > 0; offset /= 2) v += tile.shfl_down(v, offset);
    if (tile.thread_rank() == 0) atomicAdd((unsigned long long*)total, (unsigned long long)v);
  }
}

int main() {
  const int n = 1 << 20;
  std::vector<int> h(n);
  long long expected = 0;
  for (int i = 0; i < n; i++) {
    h[i] = (int)((i * 7919LL) % 1001) - 500;
    expected += h[i];
  }

  int* d_in;
  long long* d_total;
  CHECK(cudaMalloc(&d_in, n * sizeof(int)));
  CHECK(cudaMalloc(&d_total, sizeof(long long)));
  CHECK(cudaMemcpy(d_in, h.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  long long zero = 0;
  CHECK(cudaMemcpy(d_total, &zero, sizeof zero, cudaMemcpyHostToDevice));

  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(64);
  config.blockDim = dim3(BLOCK);
  CHECK(cudaLaunchKernelEx(&config, sum_kernel, d_in, d_total, n));
  CHECK(cudaGetLastError());

  long long total;
  CHECK(cudaMemcpy(&total, d_total, sizeof total, cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_in));
  CHECK(cudaFree(d_total));
  printf("sum %lld, host %lld\n", total, expected);
  return total == expected ? 0 : 1;
}
