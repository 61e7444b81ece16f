// cg::reduce over a tile of up to a warp or a coalesced group, with the real header's
// operators. Found before any GPU toolkit's header of this name.
#pragma once

#include <cooperative_groups.h>

namespace cooperative_groups {

template <typename T>
struct plus {
  __device__ T operator()(T a, T b) const { return a + b; }
};
template <typename T>
struct less {
  __device__ T operator()(T a, T b) const { return b < a ? b : a; }
};
template <typename T>
struct greater {
  __device__ T operator()(T a, T b) const { return a < b ? b : a; }
};
template <typename T>
struct bit_and {
  __device__ T operator()(T a, T b) const { return a & b; }
};
template <typename T>
struct bit_or {
  __device__ T operator()(T a, T b) const { return a | b; }
};
template <typename T>
struct bit_xor {
  __device__ T operator()(T a, T b) const { return a ^ b; }
};

// op over the group's values, given to every thread of it: each step combines a thread's value
// with the one `offset` ranks further on, as a tree towards rank 0, which then tells the rest.
template <typename Group, typename T, typename Op>
__device__ auto reduce(const Group& group, T value, Op op) -> decltype(op(value, value)) {
  using R = decltype(op(value, value));
  R v = value;
  const unsigned size = static_cast<unsigned>(group.size());
  const unsigned rank = static_cast<unsigned>(group.thread_rank());
  for (unsigned offset = 1; offset < size; offset *= 2) {
    const R other = group.shfl_down(v, offset);
    if (rank % (2 * offset) == 0 && rank + offset < size) v = op(v, other);
  }
  return group.shfl(v, 0);
}

}  // namespace cooperative_groups
