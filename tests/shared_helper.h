// Device helpers that two kernel sources share. They read the built-in coordinates, so each call
// must see those of the kernel that makes it, whichever source's copy of the helper runs.
#pragma once

#include <cuda_runtime.h>

// What one kernel thread saw.
struct Visit {
  int first;   // its index over the whole grid, where its grid-stride loop starts
  int stride;  // the threads in the grid
};

// Plain inline, not forced: unoptimised code calls them out of line, through the one copy of
// each that the linker keeps for the whole program.
__device__ inline int global_index() {
  return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
}

__device__ inline int grid_threads() { return static_cast<int>(gridDim.x * blockDim.x); }

// A grid-stride loop over visits[0, N): each element records the thread that reached it.
__device__ inline void record_visits(Visit* visits, int N) {
  const int stride = grid_threads();
  for (int i = global_index(); i < N; i += stride) visits[i] = {global_index(), stride};
}

// One kernel in each source, each launched from its own source.
extern "C" void CUDA_visit_first(Visit* visits, int N, dim3 grid, dim3 block);
extern "C" void CUDA_visit_second(Visit* visits, int N, dim3 grid, dim3 block);
