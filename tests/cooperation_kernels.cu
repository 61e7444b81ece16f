// The classic kernels of a first GPU course, which cooperate through shared memory, barriers,
// atomics and warp functions. The same source builds under both back ends.
#include <cuda_runtime.h>

#include "cooperation_kernels.h"
#include "gpu_conventions.h"

namespace {

cudaLaunchConfig_t shared_launch(dim3 grid, dim3 block, size_t dynamic_bytes) {
  cudaLaunchConfig_t config = default_launch(grid, block);
  config.dynamicSmemBytes = dynamic_bytes;
  return config;
}

}  // namespace

// A tree: half the threads add the other half's values, then half of those, to the first.
__global__ void reduce_static_kernel(const int* in, int* sums, int N) {
  __shared__ int partial[kReduceThreads];
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * blockDim.x + t;
  partial[t] = static_cast<int>(i) < N ? in[i] : 0;
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    __syncthreads();
  }
  if (t == 0) sums[blockIdx.x] = partial[0];
}

__global__ void reduce_dynamic_kernel(const int* in, int* sums, int N) {
  DYNAMIC_SHARED(int, reduce_partial);
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * blockDim.x + t;
  reduce_partial[t] = static_cast<int>(i) < N ? in[i] : 0;
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) reduce_partial[t] += reduce_partial[t + stride];
    __syncthreads();
  }
  if (t == 0) sums[blockIdx.x] = reduce_partial[0];
}

// Reads rows of the input into the tile and writes rows of the output from its columns; the
// extra column keeps a column's elements in different banks.
__global__ void transpose_kernel(const int* in, int* out, int width, int height) {
  __shared__ int tile[kTile][kTile + 1];
  int x = static_cast<int>(blockIdx.x * kTile + threadIdx.x);
  int y = static_cast<int>(blockIdx.y * kTile + threadIdx.y);
  for (int j = 0; j < static_cast<int>(kTile); j += kTileRows) {
    if (x < width && y + j < height) tile[threadIdx.y + j][threadIdx.x] = in[(y + j) * width + x];
  }
  __syncthreads();
  x = static_cast<int>(blockIdx.y * kTile + threadIdx.x);
  y = static_cast<int>(blockIdx.x * kTile + threadIdx.y);
  for (int j = 0; j < static_cast<int>(kTile); j += kTileRows) {
    if (x < height && y + j < width) out[(y + j) * height + x] = tile[threadIdx.x][threadIdx.y + j];
  }
}

// Hillis and Steele: each step adds the value `offset` places back, read before anyone writes.
__global__ void block_scan_kernel(const int* in, int* out, int N) {
  __shared__ int values[1024];
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * blockDim.x + t;
  values[t] = static_cast<int>(i) < N ? in[i] : 0;
  __syncthreads();
  for (unsigned offset = 1; offset < blockDim.x; offset *= 2) {
    const int earlier = t >= offset ? values[t - offset] : 0;
    __syncthreads();
    values[t] += earlier;
    __syncthreads();
  }
  if (static_cast<int>(i) < N) out[i] = values[t];
}

__global__ void histogram_kernel(const unsigned char* in, unsigned* bins, int N) {
  __shared__ unsigned local[kHistogramBins];
  for (unsigned b = threadIdx.x; b < kHistogramBins; b += blockDim.x) local[b] = 0;
  __syncthreads();
  const int stride = static_cast<int>(gridDim.x * blockDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < N; i += stride) {
    atomicAdd(&local[in[i]], 1u);
  }
  __syncthreads();
  for (unsigned b = threadIdx.x; b < kHistogramBins; b += blockDim.x) {
    if (local[b] != 0) atomicAdd(&bins[b], local[b]);
  }
}

__global__ void warp_reduce_kernel(const int* in, int* sums, unsigned* odd, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const bool inside = static_cast<int>(i) < N;
  int v = inside ? in[i] : 0;
  for (int offset = warpSize / 2; offset > 0; offset /= 2) {
    v += __shfl_down_sync(0xffffffffu, v, offset);
  }
  const unsigned odd_lanes = __ballot_sync(0xffffffffu, inside && (in[i] & 1) != 0);
  if (threadIdx.x % warpSize == 0) {
    sums[i / warpSize] = v;
    odd[i / warpSize] = odd_lanes;
  }
}

__global__ void warp_shuffles_kernel(const int* in, WarpOutputs out, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned lane = threadIdx.x % warpSize;
  const int v = static_cast<int>(i) < N ? in[i] : 0;
  int total = v;
  for (int mask = 1; mask < warpSize; mask *= 2) total += __shfl_xor_sync(0xffffffffu, total, mask);
  int scan = v;
  for (unsigned offset = 1; offset < 8; offset *= 2) {
    const int earlier = __shfl_up_sync(0xffffffffu, scan, offset, 8);
    if (lane % 8 >= offset) scan += earlier;
  }
  const int broadcast = __shfl_sync(0xffffffffu, v, 5, 16);
  int pair = v;
  if (lane < 16) pair = __shfl_down_sync(0x0000ffffu, v, 1, 16);
  const int votes = __all_sync(0xffffffffu, v > 0) | __any_sync(0xffffffffu, v > 100) << 1;
  if (static_cast<int>(i) >= N) return;
  out.votes[i] = votes;
  out.total[i] = total;
  out.scan[i] = scan;
  out.broadcast[i] = broadcast;
  out.pair[i] = pair;
}

__global__ void count_positive_kernel(const int* in, Counts out, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  const int positive = in[i] > 0;
  const int count = __syncthreads_count(positive);
  const int all = __syncthreads_and(positive);
  const int any = __syncthreads_or(positive);
  if (threadIdx.x == 0) {
    out.count[blockIdx.x] = count;
    out.all[blockIdx.x] = all;
    out.any[blockIdx.x] = any;
  }
  const unsigned active = __activemask();
  if (threadIdx.x % warpSize == 0) out.active[i / warpSize] = active;
}

__global__ void odd_threads_meet_kernel(int* out) {
  __shared__ int seen[1024];
  const unsigned t = threadIdx.x;
  if (t % 2 == 0) return;
  seen[t] = static_cast<int>(blockIdx.x * 10000 + t);
  __syncthreads();
  const unsigned next = t + 2 < blockDim.x ? t + 2 : 1;
  out[blockIdx.x * blockDim.x + t] = seen[next];
}

__global__ void active_masks_kernel(unsigned* masks, int N, ActiveShape shape) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned lane = threadIdx.x % warpSize;
  switch (shape) {
    case kAfterLanesReturned:
      if (lane >= 20) return;
      __syncwarp(0x000fffffu);
      masks[i] = __activemask();
      break;
    case kPastTheEnd:
      if (static_cast<int>(i) >= N) return;
      masks[i] = __activemask();
      break;
    case kEachSideOfABranch:
      if (lane % 3 == 0) {
        masks[i] = __activemask();
      } else {
        masks[i] = __activemask();
      }
      break;
  }
}

__device__ int lowest_lane(unsigned mask) {
  int lane = 0;
  while (!(mask >> lane & 1)) ++lane;
  return lane;
}

__device__ int lanes_in(unsigned mask) {
  int count = 0;
  for (; mask != 0; mask &= mask - 1) ++count;
  return count;
}

__global__ void aggregated_count_kernel(int* counter, unsigned* masks, int* slots, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) < N) {
    const unsigned mask = __activemask();
    const int leader = lowest_lane(mask);
    const unsigned lane = threadIdx.x % warpSize;
    const int rank = lanes_in(mask & ((1u << lane) - 1));
    int first = 0;
    if (rank == 0) {
      first = atomicAdd(counter, lanes_in(mask));
      masks[i / warpSize] = mask;
    }
    slots[i] = __shfl_sync(mask, first, leader) + rank;
  }
}

__global__ void wait_for_last_thread_kernel(int* flags, int* seen, int token, PollKind kind,
                                            unsigned waiters) {
  __shared__ int shared_flag;
  int* flag = kind == kAtomicAddShared || kind == kPlainShared ? &shared_flag : &flags[blockIdx.x];
  const int expected = token + static_cast<int>(blockIdx.x);
  if (kind == kPlainShared || kind == kPlainGlobal) {
    if (threadIdx.x == 0) *flag = 0;
    __syncthreads();
  }
  if (threadIdx.x == blockDim.x - 1) {
    atomicExch(flag, expected);
    return;
  }
  if (threadIdx.x >= waiters) return;
  volatile int* plain = flag;
  switch (kind) {
    case kAtomicAddShared:
    case kAtomicAddGlobal:
      while (atomicAdd(flag, 0) != expected) {
      }
      break;
    case kAtomicCas:
      while (atomicCAS(flag, expected, expected) != expected) {
      }
      break;
    case kVolatileFence:
      while (*plain != expected) __threadfence();
      break;
    case kVolatileSleep:
      while (*plain != expected) __nanosleep(100);
      break;
    case kPlainShared:
    case kPlainGlobal:
      while (*plain != expected) {
      }
      break;
    case kTwoAddresses:
      while (atomicAdd(flag, 0) != expected)
        atomicAdd(&seen[blockIdx.x * blockDim.x + threadIdx.x], 0);
      break;
  }
  seen[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

// Each thread applies every atomic function once to `v`, and records what its atomicAdd returned.
__device__ void apply_atomics(AtomicValues* v, unsigned i, unsigned* old) {
  *old = atomicAdd(&v->add, 1u);
  atomicAdd(&v->add_float, 0.5f);
  atomicAdd(&v->add_double, 0.25);
  atomicSub(&v->sub, 3);
  atomicMin(&v->min, -static_cast<int>(i));
  atomicMax(&v->max, i);
  atomicInc(&v->inc, 9u);
  atomicDec(&v->dec, 9u);
  atomicXor(&v->xor_, i);
  atomicOr(&v->or_, 1ull << (i % 64));
  atomicAnd(&v->and_, ~(1u << (i % 32)));
  int seen = atomicAdd(&v->cas, 0);  // read atomically: other workers update it meanwhile
  for (int was; (was = atomicCAS(&v->cas, seen, seen + 1)) != seen;) seen = was;
  atomicExch(&v->exch, i + 1);
}

__global__ void atomics_kernel(AtomicValues* shared, AtomicValues* global, unsigned* olds_shared,
                               unsigned* olds_global) {
  __shared__ AtomicValues local;
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (threadIdx.x == 0) local = AtomicValues{0, 0.0f, 0.0, 0, 0, 0, 0, 0, 0, 0, ~0u, 0, 0};
  __syncthreads();
  apply_atomics(&local, threadIdx.x, &olds_shared[i]);
  apply_atomics(global, i, &olds_global[i]);
  __syncthreads();
  if (threadIdx.x == 0) shared[blockIdx.x] = local;
}

extern "C" cudaError_t atomics(AtomicValues* shared, AtomicValues* global, unsigned* olds_shared,
                               unsigned* olds_global, unsigned blocks, unsigned threads) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(threads));
  return cudaLaunchKernelEx(&config, atomics_kernel, shared, global, olds_shared, olds_global);
}

extern "C" cudaError_t reduce_static(const int* in, int* sums, int N) {
  const cudaLaunchConfig_t config =
      default_launch(dim3(blocks_for(N, kReduceThreads)), dim3(kReduceThreads));
  return cudaLaunchKernelEx(&config, reduce_static_kernel, in, sums, N);
}

extern "C" cudaError_t reduce_dynamic(const int* in, int* sums, int N, unsigned threads) {
  const cudaLaunchConfig_t config =
      shared_launch(dim3(blocks_for(N, threads)), dim3(threads), threads * sizeof(int));
  return cudaLaunchKernelEx(&config, reduce_dynamic_kernel, in, sums, N);
}

extern "C" cudaError_t transpose(const int* in, int* out, int width, int height) {
  const cudaLaunchConfig_t config = default_launch(
      dim3(blocks_for(width, kTile), blocks_for(height, kTile)), dim3(kTile, kTileRows));
  return cudaLaunchKernelEx(&config, transpose_kernel, in, out, width, height);
}

extern "C" cudaError_t block_scan(const int* in, int* out, int N, unsigned threads) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, threads)), dim3(threads));
  return cudaLaunchKernelEx(&config, block_scan_kernel, in, out, N);
}

extern "C" cudaError_t histogram(const unsigned char* in, unsigned* bins, int N, unsigned blocks) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(256));
  return cudaLaunchKernelEx(&config, histogram_kernel, in, bins, N);
}

extern "C" cudaError_t warp_reduce(const int* in, int* sums, unsigned* odd, int N) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, 128)), dim3(128));
  return cudaLaunchKernelEx(&config, warp_reduce_kernel, in, sums, odd, N);
}

extern "C" cudaError_t warp_shuffles(const int* in, WarpOutputs out, int N) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, 96)), dim3(96));
  return cudaLaunchKernelEx(&config, warp_shuffles_kernel, in, out, N);
}

extern "C" cudaError_t count_positive(const int* in, Counts out, int N, unsigned threads) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, threads)), dim3(threads));
  return cudaLaunchKernelEx(&config, count_positive_kernel, in, out, N);
}

extern "C" cudaError_t odd_threads_meet(int* out, unsigned threads) {
  const cudaLaunchConfig_t config = default_launch(dim3(3), dim3(threads));
  return cudaLaunchKernelEx(&config, odd_threads_meet_kernel, out);
}

extern "C" cudaError_t active_masks(unsigned* masks, int N, ActiveShape shape, unsigned threads) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, threads)), dim3(threads));
  return cudaLaunchKernelEx(&config, active_masks_kernel, masks, N, shape);
}

extern "C" cudaError_t aggregated_count(int* counter, unsigned* masks, int* slots, int N,
                                        unsigned threads) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, threads)), dim3(threads));
  return cudaLaunchKernelEx(&config, aggregated_count_kernel, counter, masks, slots, N);
}

extern "C" cudaError_t wait_for_last_thread(int* flags, int* seen, int token, PollKind kind,
                                            unsigned blocks, unsigned threads, unsigned waiters) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(threads));
  return cudaLaunchKernelEx(&config, wait_for_last_thread_kernel, flags, seen, token, kind,
                            waiters);
}
