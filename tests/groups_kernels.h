// Launchers of the kernels of groups_kernels.cu, which use cooperative groups: per thread, what
// its tile, block, grid and coalesced group tell it. Each launches and returns the launch's
// status; the pointers are device memory.
#pragma once

#include <cuda_runtime.h>

// What one thread of a tile of `size` threads reads, for values v = in[its index in the grid].
struct TileRecord {
  unsigned rank, size, meta_rank, meta_size;
  int shfl;                             // v of the tile's thread of rank (rank + 3) % size
  int shfl_down;                        // v of rank + 1, or its own at the tile's end
  int shfl_up;                          // v of rank - 1, or its own at rank 0
  int shfl_xor;                         // v of rank ^ 1 (its own in a tile of one)
  int any, all;                         // some v > 90, every v > 0
  unsigned ballot;                      // bit k: the v of rank k is odd
  int sum, least, greatest;             // cg::reduce with plus, less, greater
  unsigned ands, ors, xors;             // ... and bit_and, bit_or, bit_xor of v as unsigned
  unsigned dynamic_rank, dynamic_size;  // of tiled_partition(block, size)
  unsigned block_rank, block_size;
  unsigned long long grid_rank, grid_size;
};
// `tile` is 1, 2, 4, 8, 16 or 32; blocks of `threads` (a multiple of it).
extern "C" cudaError_t tile_records(unsigned tile, const int* in, TileRecord* out, unsigned blocks,
                                    unsigned threads);

// Every thread of `threads` a block whose in[i] is odd goes on to a coalesced group, the others
// to a barrier: rank[i], size[i] and sum[i] (cg::reduce of in) are its group's, and each group's
// first thread adds the group's size to *count, the aggregated atomic of a course.
extern "C" cudaError_t coalesced_records(const int* in, unsigned* rank, unsigned* size, int* sum,
                                         unsigned* count, int N, unsigned threads);
