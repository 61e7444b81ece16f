// Kernels that use cooperative groups: tiles of each size, the block, the grid and coalesced
// groups, as course material writes them. The same source builds under both back ends.
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cuda_runtime.h>

#include "gpu_conventions.h"
#include "groups_kernels.h"

namespace cg = cooperative_groups;

template <unsigned N>
__global__ void tile_kernel(const int* in, TileRecord* out) {
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<N> tile = cg::tiled_partition<N>(block);
  cg::grid_group grid = cg::this_grid();
  const unsigned long long i = grid.thread_rank();
  const int v = in[i];
  TileRecord r;
  r.rank = tile.thread_rank();
  r.size = tile.size();
  r.meta_rank = tile.meta_group_rank();
  r.meta_size = tile.meta_group_size();
  r.shfl = tile.shfl(v, static_cast<int>((tile.thread_rank() + 3) % N));
  r.shfl_down = tile.shfl_down(v, 1);
  r.shfl_up = tile.shfl_up(v, 1);
  r.shfl_xor = tile.shfl_xor(v, 1);
  r.any = tile.any(v > 90);
  r.all = tile.all(v > 0);
  r.ballot = tile.ballot(v % 2 != 0);
  r.sum = cg::reduce(tile, v, cg::plus<int>());
  r.least = cg::reduce(tile, v, cg::less<int>());
  r.greatest = cg::reduce(tile, v, cg::greater<int>());
  const unsigned u = static_cast<unsigned>(v);
  r.ands = cg::reduce(tile, u, cg::bit_and<unsigned>());
  r.ors = cg::reduce(tile, u, cg::bit_or<unsigned>());
  r.xors = cg::reduce(tile, u, cg::bit_xor<unsigned>());
  cg::thread_group dynamic = cg::tiled_partition(block, N);
  dynamic.sync();
  r.dynamic_rank = static_cast<unsigned>(dynamic.thread_rank());
  r.dynamic_size = static_cast<unsigned>(dynamic.size());
  block.sync();
  r.block_rank = block.thread_rank();
  r.block_size = block.size();
  r.grid_rank = grid.thread_rank();
  r.grid_size = grid.size();
  out[i] = r;
}

__global__ void coalesced_kernel(const int* in, unsigned* rank, unsigned* size, int* sum,
                                 unsigned* count, int N) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= N) return;
  if (in[i] % 2 != 0) {
    cg::coalesced_group active = cg::coalesced_threads();
    rank[i] = active.thread_rank();
    size[i] = active.size();
    sum[i] = cg::reduce(active, in[i], cg::plus<int>());
    if (active.thread_rank() == 0) atomicAdd(count, active.size());
  }
  __syncthreads();
}

extern "C" cudaError_t tile_records(unsigned tile, const int* in, TileRecord* out, unsigned blocks,
                                    unsigned threads) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(threads));
  switch (tile) {
    case 1:
      return cudaLaunchKernelEx(&config, tile_kernel<1>, in, out);
    case 2:
      return cudaLaunchKernelEx(&config, tile_kernel<2>, in, out);
    case 4:
      return cudaLaunchKernelEx(&config, tile_kernel<4>, in, out);
    case 8:
      return cudaLaunchKernelEx(&config, tile_kernel<8>, in, out);
    case 16:
      return cudaLaunchKernelEx(&config, tile_kernel<16>, in, out);
    default:
      return cudaLaunchKernelEx(&config, tile_kernel<32>, in, out);
  }
}

extern "C" cudaError_t coalesced_records(const int* in, unsigned* rank, unsigned* size, int* sum,
                                         unsigned* count, int N, unsigned threads) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, threads)), dim3(threads));
  return cudaLaunchKernelEx(&config, coalesced_kernel, in, rank, size, sum, count, N);
}
