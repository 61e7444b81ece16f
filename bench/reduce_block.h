// The block reduction that the benchmark runs through the runtime and on a fiber per thread.
#pragma once

#include <cuda_runtime.h>

constexpr unsigned kReduceThreads = 256;
// One after the stores, then one per halving.
constexpr unsigned kReduceBarriers = 9;

// One block's sum, in shared memory `partial`, with `sync` for its barrier.
template <typename Sync>
__device__ inline void reduce_block(const int* in, int* sums, unsigned t, unsigned b, int* partial,
                                    Sync sync) {
  partial[t] = in[b * kReduceThreads + t];
  sync();
  for (unsigned stride = kReduceThreads / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    sync();
  }
  if (t == 0) sums[b] = partial[0];
}

// `blocks` blocks of `threads` threads, each of which waits at `reps` barriers and writes out.
extern "C" void CUDA_barrier_loop(int* out, unsigned blocks, unsigned threads, int reps);
// A block of kReduceThreads per kReduceThreads elements of in: sums[b] is block b's sum.
extern "C" void CUDA_reduce_shared(const int* in, int* sums, int N);
// bins[v] += the bytes of value v in in[0, N), on `blocks` blocks of 256 threads.
extern "C" void CUDA_histogram_shared(const unsigned char* in, unsigned* bins, int N,
                                      unsigned blocks);
// `blocks` blocks of 1024 threads: warp 0 of each shuffles `reps` times while the others wait at
// a barrier, or with `all` every warp does.
extern "C" void CUDA_shuffles_among_waiting(int* out, unsigned blocks, int reps, int all);
