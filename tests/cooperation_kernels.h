// Launchers of the kernels of cooperation_kernels.cu, the classic kernels of a first GPU course:
// shared memory, barriers, atomics and warp functions. Each launches and returns the launch's
// status; the pointers are device memory.
#pragma once

#include <cuda_runtime.h>

constexpr unsigned kReduceThreads = 256;
constexpr unsigned kTile = 32;     // the transpose's tile is kTile x kTile
constexpr unsigned kTileRows = 8;  // of threads: a block is kTile x kTileRows
constexpr unsigned kHistogramBins = 256;

// sums[b]: the sum of block b's kReduceThreads elements of in[0, N), in static shared memory.
extern "C" cudaError_t reduce_static(const int* in, int* sums, int N);
// The same with `threads` a block (a power of two) in dynamic shared memory.
extern "C" cudaError_t reduce_dynamic(const int* in, int* sums, int N, unsigned threads);
// out, height x width, is in, width x height, transposed through a padded tile.
extern "C" cudaError_t transpose(const int* in, int* out, int width, int height);
// out[i]: the sum of in over the block's elements up to i, `threads` a block.
extern "C" cudaError_t block_scan(const int* in, int* out, int N, unsigned threads);
// bins[v] += the number of bytes of value v in in[0, N), on `blocks` blocks that stride over it.
extern "C" cudaError_t histogram(const unsigned char* in, unsigned* bins, int N, unsigned blocks);
// Per warp of 32 elements: sums[w] by shuffles down, odd[w] the ballot of its odd elements.
extern "C" cudaError_t warp_reduce(const int* in, int* sums, unsigned* odd, int N);
// Per element, within its warp: total (xor butterfly), scan (shuffles up in groups of 8),
// broadcast (lane 5 of each group of 16), pair (the first 16 lanes alone take their neighbour's
// value, shuffling down in groups of 16 with a mask of just those lanes), votes (bit 0: every
// lane's element is positive, bit 1: some lane's exceeds 100).
struct WarpOutputs {
  int* total;
  int* scan;
  int* broadcast;
  int* pair;
  int* votes;
};
extern "C" cudaError_t warp_shuffles(const int* in, WarpOutputs out, int N);
// Per block of `threads`, over the threads with i < N (the others return first): how many have
// a positive element, whether all do, whether any does; and per warp, after those barriers, the
// lanes that have not returned.
struct Counts {
  int* count;
  int* all;
  int* any;
  unsigned* active;
};
extern "C" cudaError_t count_positive(const int* in, Counts out, int N, unsigned threads);
// What every atomic function leaves, and returns, when each thread of every block applies it once
// to a value in shared memory (per block) and to one in global memory (for the grid).
struct AtomicValues {
  unsigned add;     // atomicAdd of 1 from 0
  float add_float;  // atomicAdd of 0.5f from 0
  double add_double;
  int sub;                 // atomicSub of 3 from 0
  int min;                 // atomicMin of -i from 0
  unsigned max;            // atomicMax of i from 0
  unsigned inc;            // atomicInc with limit 9 from 0
  unsigned dec;            // atomicDec with limit 9 from 0
  unsigned xor_;           // atomicXor of i from 0
  unsigned long long or_;  // atomicOr of bit i % 64
  unsigned and_;           // atomicAnd of ~(1 << i % 32) from all ones
  int cas;                 // incremented by an atomicCAS loop
  unsigned exch;           // atomicExch of i + 1: some thread's value
};
// shared[b]: block b's; global: the grid's, from `global` as given. olds_shared[i] and
// olds_global[i]: what thread i's atomicAdd returned.
extern "C" cudaError_t atomics(AtomicValues* shared, AtomicValues* global, unsigned* olds_shared,
                               unsigned* olds_global, unsigned blocks, unsigned threads);
// Only odd threads reach the barrier; each then reads what the next odd thread wrote before it.
extern "C" cudaError_t odd_threads_meet(int* out, unsigned threads);
// masks[i]: what __activemask gives thread i, where ActiveShape says; 0 for threads that
// return without calling it.
enum ActiveShape : int {
  kAfterLanesReturned,  // lanes 20-31 return, lanes 0-19 meet at __syncwarp(0x000fffff) first
  kPastTheEnd,          // threads with i >= N return first
  kEachSideOfABranch,  // lanes that are multiples of 3 call it on one side, the others on the other
};
extern "C" cudaError_t active_masks(unsigned* masks, int N, ActiveShape shape, unsigned threads);
// The programming guide's warp-aggregated increment over the threads with i < N: each warp's
// first active lane adds the warp's count of active lanes to *counter and stores the mask it
// used in masks[warp], and shuffles the old value to the warp's other active lanes; slots[i] is
// thread i's own value of the counter.
extern "C" cudaError_t aggregated_count(int* counter, unsigned* masks, int* slots, int N,
                                        unsigned threads);
// How the block's waiting threads poll a flag that its last thread sets.
enum PollKind : int {
  kAtomicAddShared,  // atomicAdd(&flag, 0) on a flag in shared memory
  kAtomicAddGlobal,  // the same in global memory
  kAtomicCas,        // atomicCAS(&flag, expected, expected) in global memory
  kVolatileFence,    // volatile loads with __threadfence() between them
  kVolatileSleep,    // volatile loads with __nanosleep(100) between them
  kTwoAddresses,     // atomicAdd(&flag, 0) in turn with one on the thread's own element of seen
  // Volatile loads alone, which the runtime cannot see, after a barrier that every thread of the
  // block calls first; the flag in shared or in global memory.
  kPlainShared,
  kPlainGlobal,
};
// In each block of `threads`, threads 0 to waiters - 1 poll until the last thread has stored
// token + blockIdx.x in the flag, then set seen[blockIdx.x * threads + t] to 1. flags: one per
// block, in global memory.
extern "C" cudaError_t wait_for_last_thread(int* flags, int* seen, int token, PollKind kind,
                                            unsigned blocks, unsigned threads, unsigned waiters);
