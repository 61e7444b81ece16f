// Cooperative groups on the cpu back end: the block, its tiles of up to a warp, the coalesced
// lanes of a warp and the grid, as the real header names them, built on the runtime's barriers
// and warp functions. Found before any GPU toolkit's header of this name.
#pragma once

#include <cuda_runtime.h>

namespace cooperative_groups {
namespace details {

// The calling thread's index in its block, x fastest, and the block's size.
__device__ inline unsigned block_rank() {
  return (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
}
__device__ inline unsigned block_size() { return blockDim.x * blockDim.y * blockDim.z; }

// The lanes of a group of `width` lanes (a power of two up to 32) that holds `lane`.
__device__ inline unsigned lanes_of_tile(unsigned lane, unsigned width) {
  const unsigned bits = width == 32 ? ~0u : (1u << width) - 1;
  return bits << (lane & ~(width - 1));
}

template <typename T>
constexpr bool always_false = false;

}  // namespace details

// Any group: its size, the calling thread's rank in it, and its barrier. `lanes` are the
// group's lanes of the caller's warp, for a group within one warp; 0 for a whole block.
class thread_group {
 public:
  __device__ unsigned long long size() const { return size_; }
  __device__ unsigned long long num_threads() const { return size_; }
  __device__ unsigned long long thread_rank() const { return rank_; }
  __device__ void sync() const {
    if (lanes_ == 0) {
      __syncthreads();
    } else {
      __syncwarp(lanes_);
    }
  }

 protected:
  __device__ thread_group(unsigned rank, unsigned size, unsigned lanes)
      : rank_(rank), size_(size), lanes_(lanes) {}
  unsigned rank_;
  unsigned size_;
  unsigned lanes_;
};

class thread_block : public thread_group {
 public:
  __device__ static void sync() { __syncthreads(); }
  __device__ static unsigned size() { return details::block_size(); }
  __device__ static unsigned num_threads() { return details::block_size(); }
  __device__ static unsigned thread_rank() { return details::block_rank(); }
  __device__ static dim3 group_index() { return blockIdx; }
  __device__ static dim3 thread_index() { return threadIdx; }
  __device__ static dim3 dim_threads() { return blockDim; }
  __device__ static dim3 group_dim() { return blockDim; }

 private:
  __device__ thread_block() : thread_group(details::block_rank(), details::block_size(), 0) {}
  friend __device__ thread_block this_thread_block();
};

__device__ inline thread_block this_thread_block() { return thread_block(); }

// N consecutive threads of the block (N a power of two up to 32), which lie in one warp. A tile
// made from a parent of type P is a thread_block_tile<N, P>, which converts to this one.
template <unsigned N, typename Parent = void>
class thread_block_tile;

template <unsigned N>
class thread_block_tile<N, void> : public thread_group {
  static_assert(N >= 1 && N <= 32 && (N & (N - 1)) == 0,
                "a tile of the cpu back end has a power of two of threads, up to 32");

 public:
  __device__ static constexpr unsigned size() { return N; }
  __device__ static constexpr unsigned num_threads() { return N; }
  __device__ static unsigned thread_rank() { return details::block_rank() % N; }
  __device__ unsigned meta_group_rank() const { return meta_rank_; }
  __device__ unsigned meta_group_size() const { return meta_size_; }
  __device__ unsigned get_mask() const { return lanes_; }
  __device__ void sync() const { __syncwarp(lanes_); }

  template <typename T>
  __device__ T shfl(T var, int src_rank) const {
    return __shfl_sync(lanes_, var, src_rank, N);
  }
  template <typename T>
  __device__ T shfl_down(T var, unsigned delta) const {
    return __shfl_down_sync(lanes_, var, delta, N);
  }
  template <typename T>
  __device__ T shfl_up(T var, unsigned delta) const {
    return __shfl_up_sync(lanes_, var, delta, N);
  }
  template <typename T>
  __device__ T shfl_xor(T var, unsigned lane_mask) const {
    return __shfl_xor_sync(lanes_, var, static_cast<int>(lane_mask), N);
  }
  __device__ int any(int predicate) const { return __any_sync(lanes_, predicate); }
  __device__ int all(int predicate) const { return __all_sync(lanes_, predicate); }
  // Bit k for the tile's thread of rank k.
  __device__ unsigned ballot(int predicate) const {
    return __ballot_sync(lanes_, predicate) >> (details::block_rank() % 32 & ~(N - 1));
  }

 protected:
  __device__ thread_block_tile(unsigned meta_rank, unsigned meta_size)
      : thread_group(details::block_rank() % N, N,
                     details::lanes_of_tile(details::block_rank() % 32, N)),
        meta_rank_(meta_rank),
        meta_size_(meta_size) {}

 private:
  unsigned meta_rank_;
  unsigned meta_size_;
};

template <unsigned N, typename Parent>
class thread_block_tile : public thread_block_tile<N, void> {
  template <unsigned M, typename P>
  friend __device__ thread_block_tile<M, P> tiled_partition(const P& parent);
  using thread_block_tile<N, void>::thread_block_tile;
};

// The parent is the block or a larger tile: tiles are aligned, so a thread's tile follows from
// its rank in the block.
template <unsigned N, typename Parent>
__device__ thread_block_tile<N, Parent> tiled_partition(const Parent& parent) {
  const unsigned parent_size = static_cast<unsigned>(parent.size());
  return thread_block_tile<N, Parent>(static_cast<unsigned>(parent.thread_rank()) / N,
                                      (parent_size + N - 1) / N);
}

// A tile whose size is known only when the kernel runs: a power of two up to 32, or the kernel
// faults.
__device__ inline thread_group tiled_partition(const thread_group& parent, unsigned size) {
  if (size == 0 || size > 32 || (size & (size - 1)) != 0) __trap();
  struct tile : thread_group {
    __device__ explicit tile(unsigned n)
        : thread_group(details::block_rank() % n, n,
                       details::lanes_of_tile(details::block_rank() % 32, n)) {}
  };
  (void)parent;
  return tile(size);
}

// The lanes of the caller's warp that reach the same call of coalesced_threads() together: here,
// those that are at it once every other lane of the warp has called another warp function,
// returned or reached a barrier (lanes run one after another here, never in step).
class coalesced_group : public thread_group {
 public:
  __device__ unsigned size() const { return size_; }
  __device__ unsigned num_threads() const { return size_; }
  __device__ unsigned thread_rank() const { return rank_; }
  __device__ unsigned meta_group_rank() const { return 0; }
  __device__ unsigned meta_group_size() const { return 1; }
  __device__ unsigned get_mask() const { return lanes_; }
  __device__ void sync() const { __syncwarp(lanes_); }

  template <typename T>
  __device__ T shfl(T var, unsigned src_rank) const {
    return __shfl_sync(lanes_, var, static_cast<int>(lane_of(src_rank % size_)));
  }
  template <typename T>
  __device__ T shfl_down(T var, unsigned delta) const {
    const unsigned source = rank_ + delta < size_ ? rank_ + delta : rank_;
    return __shfl_sync(lanes_, var, static_cast<int>(lane_of(source)));
  }
  template <typename T>
  __device__ T shfl_up(T var, unsigned delta) const {
    const unsigned source = rank_ >= delta ? rank_ - delta : rank_;
    return __shfl_sync(lanes_, var, static_cast<int>(lane_of(source)));
  }
  __device__ int any(int predicate) const { return __any_sync(lanes_, predicate); }
  __device__ int all(int predicate) const { return __all_sync(lanes_, predicate); }
  // Bit k for the group's thread of rank k.
  __device__ unsigned ballot(int predicate) const {
    const unsigned lanes = __ballot_sync(lanes_, predicate);
    unsigned bits = 0;
    for (unsigned k = 0, m = lanes_; m != 0; ++k, m &= m - 1) {
      if (lanes & m & -m) bits |= 1u << k;
    }
    return bits;
  }

 private:
  friend __device__ coalesced_group coalesced_threads(unsigned, const char*);
  __device__ explicit coalesced_group(unsigned lanes)
      : thread_group(__popc(lanes & ((1u << (details::block_rank() % 32)) - 1)), __popc(lanes),
                     lanes) {}
  // The lane of the group's thread of rank r.
  __device__ unsigned lane_of(unsigned r) const {
    unsigned m = lanes_;
    for (unsigned k = 0; k < r; ++k) m &= m - 1;
    return static_cast<unsigned>(__builtin_ctz(m));
  }
};

// The place of the call (its line and file, as default arguments give them) tells one group
// from another.
__device__ inline coalesced_group coalesced_threads(unsigned line = __builtin_LINE(),
                                                    const char* file = __builtin_FILE()) {
  const uint64_t place = reinterpret_cast<uintptr_t>(file) ^ (uint64_t{line} << 48);
  return coalesced_group(
      cpu_runtime::detail::active_mask(reinterpret_cast<const void*>(static_cast<uintptr_t>(place))));
}

// Every thread of the launch.
class grid_group : public thread_group {
 public:
  // A grid-wide barrier needs a cooperative launch, which the cpu back end does not have.
  template <typename T = void>
  __device__ void sync() const {
    static_assert(details::always_false<T>,
                  "grid_group::sync (grid.sync(), cg::sync(grid)) needs a cooperative launch, "
                  "which the cpu back end does not have");
  }
  __device__ static bool is_valid() { return false; }
  __device__ static unsigned long long size() { return num_threads(); }
  __device__ static unsigned long long num_threads() {
    return static_cast<unsigned long long>(num_blocks()) * details::block_size();
  }
  __device__ static unsigned long long thread_rank() {
    return block_rank() * details::block_size() + details::block_rank();
  }
  __device__ static unsigned long long num_blocks() {
    return static_cast<unsigned long long>(gridDim.x) * gridDim.y * gridDim.z;
  }
  __device__ static unsigned long long block_rank() {
    return (static_cast<unsigned long long>(blockIdx.z) * gridDim.y + blockIdx.y) * gridDim.x +
           blockIdx.x;
  }
  __device__ static dim3 block_index() { return blockIdx; }
  __device__ static dim3 dim_blocks() { return gridDim; }
  __device__ static dim3 group_dim() { return gridDim; }
  __device__ static dim3 dim_threads() {
    return dim3(gridDim.x * blockDim.x, gridDim.y * blockDim.y, gridDim.z * blockDim.z);
  }
  __device__ static dim3 thread_index() {
    return dim3(blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y * blockDim.y + threadIdx.y,
                blockIdx.z * blockDim.z + threadIdx.z);
  }

 private:
  __device__ grid_group() : thread_group(0, 0, 0) {}
  friend __device__ grid_group this_grid();
};

__device__ inline grid_group this_grid() { return grid_group(); }

template <typename Group>
__device__ void sync(const Group& group) {
  group.sync();
}

}  // namespace cooperative_groups
