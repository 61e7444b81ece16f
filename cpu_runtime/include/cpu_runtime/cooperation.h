// Barriers and warp functions on the cpu back end. Included by <cuda_runtime.h>; not meant to be
// included on its own.
//
// A block's threads run one after another on one processor thread, as the executor loop. The
// first barrier or warp function that a thread calls takes the rest of the block over: the
// runtime runs every thread that has not yet returned on a fiber of its own and switches between
// them where they wait. A kernel that calls none of these runs as a plain loop.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/cooperation.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cpu_runtime/launch.h"

constexpr int warpSize = 32;

namespace cpu_runtime::detail {

// How many threads reached the barrier, and for how many of them the predicate held.
struct BarrierResult {
  unsigned held;
  unsigned threads;
};

// kMatch gives each lane the lanes whose value equals its own. kActive: __activemask and
// coalesced_threads(), whose operand is their call site.
enum class WarpOp : unsigned {
  kSync,
  kShfl,
  kShflUp,
  kShflDown,
  kShflXor,
  kBallot,
  kAll,
  kAny,
  kMatch,
  kActive
};

// A warp function as one lane calls it: the lanes it waits for, and for the shuffles the source
// lane (or the offset, or the lane mask) and the width of the groups.
struct WarpCall {
  WarpOp op;
  unsigned mask;
  unsigned lane;
  unsigned width;
};

// The runtime's side. The first barrier or warp function of a block takes it over, called by
// the thread that calls it, whose coordinates go by value: their addresses are never taken.
void take_over_block(uint3 block, uint3 thread);
// These may run the block's other threads before they return.
BarrierResult wait_at_barrier(bool held);
// Returns the lane's result once every lane in the mask has called a warp function (or returned).
uint64_t wait_in_warp(WarpCall call, uint64_t value);
// Lets the block's other threads that can run do so (atomics.h).
void give_way();

// What a thread that calls into the runtime waits for. A recorded run (launch.h) is told, since
// a barrier or warp function orders the accesses on either side of it.
enum class WaitKind { kBarrier, kWarp, kYield };
void record_wait(WaitKind kind);

// Calls into the runtime as the calling kernel thread, taking the block over first if no thread
// has. The block's other threads set this source's threadIdx while this one waits, so it is put
// back after.
template <typename Wait>
inline __attribute__((always_inline)) auto cooperate(WaitKind kind, Wait wait) {
  const uint3 me = {threadIdx.x, threadIdx.y, threadIdx.z};
  if (!block_taken) {
    // Set first: a thread that the watchdog makes give way once the block is taken over must not
    // leave the others to take it over again.
    block_taken = true;
    take_over_block(uint3{blockIdx.x, blockIdx.y, blockIdx.z}, me);
  }
  if constexpr (kRecordsAccesses) record_wait(kind);
  const auto result = wait();
  CPU_RUNTIME_SET_BUILTIN(threadIdx, me);
  return result;
}

static void give_way_to_block() {
  cooperate(WaitKind::kYield, [] {
    give_way();
    return 0;
  });
}

inline __attribute__((always_inline)) BarrierResult barrier(bool held) {
  return cooperate(WaitKind::kBarrier, [held] { return wait_at_barrier(held); });
}

inline __attribute__((always_inline)) uint64_t warp_call(WarpOp op, unsigned mask, uint64_t bits,
                                                         unsigned lane, int width) {
  const WarpCall call = {op, mask, lane, static_cast<unsigned>(width)};
  return cooperate(WaitKind::kWarp, [&] { return wait_in_warp(call, bits); });
}

template <typename T>
inline __attribute__((always_inline)) uint64_t bits_of(T value) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(uint64_t),
                "a warp function moves a value of at most 64 bits");
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  return bits;
}

// A shuffle of any value of up to 64 bits.
template <typename T>
inline __attribute__((always_inline)) T shuffle(WarpOp op, unsigned mask, T value, unsigned lane,
                                                int width) {
  const uint64_t bits = warp_call(op, mask, bits_of(value), lane, width);
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The calling thread's lane in its warp.
inline __attribute__((always_inline)) unsigned lane_of_thread() {
  return ((threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x) % warpSize;
}

inline __attribute__((always_inline)) unsigned vote(WarpOp op, unsigned mask, int predicate) {
  return static_cast<unsigned>(shuffle<uint64_t>(op, mask, predicate != 0, 0, warpSize));
}

}  // namespace cpu_runtime::detail

__device__ inline __attribute__((always_inline)) void __syncthreads() {
  cpu_runtime::detail::barrier(false);
}
__device__ inline __attribute__((always_inline)) int __syncthreads_count(int predicate) {
  return static_cast<int>(cpu_runtime::detail::barrier(predicate != 0).held);
}
__device__ inline __attribute__((always_inline)) int __syncthreads_and(int predicate) {
  const cpu_runtime::detail::BarrierResult r = cpu_runtime::detail::barrier(predicate != 0);
  return r.held == r.threads;
}
__device__ inline __attribute__((always_inline)) int __syncthreads_or(int predicate) {
  return cpu_runtime::detail::barrier(predicate != 0).held != 0;
}

template <typename T>
__device__ inline __attribute__((always_inline)) T __shfl_sync(unsigned mask, T var, int srcLane,
                                                               int width = warpSize) {
  return cpu_runtime::detail::shuffle(cpu_runtime::detail::WarpOp::kShfl, mask, var,
                                      static_cast<unsigned>(srcLane), width);
}
template <typename T>
__device__ inline __attribute__((always_inline)) T __shfl_up_sync(unsigned mask, T var,
                                                                  unsigned delta,
                                                                  int width = warpSize) {
  return cpu_runtime::detail::shuffle(cpu_runtime::detail::WarpOp::kShflUp, mask, var, delta,
                                      width);
}
template <typename T>
__device__ inline __attribute__((always_inline)) T __shfl_down_sync(unsigned mask, T var,
                                                                    unsigned delta,
                                                                    int width = warpSize) {
  return cpu_runtime::detail::shuffle(cpu_runtime::detail::WarpOp::kShflDown, mask, var, delta,
                                      width);
}
template <typename T>
__device__ inline __attribute__((always_inline)) T __shfl_xor_sync(unsigned mask, T var,
                                                                   int laneMask,
                                                                   int width = warpSize) {
  return cpu_runtime::detail::shuffle(cpu_runtime::detail::WarpOp::kShflXor, mask, var,
                                      static_cast<unsigned>(laneMask), width);
}
__device__ inline __attribute__((always_inline)) unsigned __ballot_sync(unsigned mask,
                                                                        int predicate) {
  return cpu_runtime::detail::vote(cpu_runtime::detail::WarpOp::kBallot, mask, predicate);
}
__device__ inline __attribute__((always_inline)) int __all_sync(unsigned mask, int predicate) {
  return static_cast<int>(
      cpu_runtime::detail::vote(cpu_runtime::detail::WarpOp::kAll, mask, predicate));
}
__device__ inline __attribute__((always_inline)) int __any_sync(unsigned mask, int predicate) {
  return static_cast<int>(
      cpu_runtime::detail::vote(cpu_runtime::detail::WarpOp::kAny, mask, predicate));
}
__device__ inline __attribute__((always_inline)) void __syncwarp(unsigned mask = 0xffffffffu) {
  cpu_runtime::detail::vote(cpu_runtime::detail::WarpOp::kSync, mask, 0);
}
// The lanes in the mask whose value equals the caller's; match_all gives the mask if every lane's
// does (and sets *pred), else 0.
template <typename T>
__device__ inline __attribute__((always_inline)) unsigned __match_any_sync(unsigned mask, T value) {
  static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>,
                "__match_any_sync takes a value of 32 or 64 bits");
  return static_cast<unsigned>(cpu_runtime::detail::warp_call(
      cpu_runtime::detail::WarpOp::kMatch, mask, cpu_runtime::detail::bits_of(value), 0, warpSize));
}
template <typename T>
__device__ inline __attribute__((always_inline)) unsigned __match_all_sync(unsigned mask, T value,
                                                                           int* pred) {
  const unsigned same = __match_any_sync(mask, value);
  const unsigned lanes = mask | 1u << (cpu_runtime::detail::lane_of_thread());
  *pred = same == lanes;
  return same == lanes ? lanes : 0u;
}

// The lanes of the warp that reach this call together. Lanes run one after another here: the
// calling lane waits until every other lane of its warp has returned, called a warp function or
// a barrier, given way, or reached an __activemask; the mask is the lanes at this same call.
// A macro, so that each call has a site of its own: a static variable's address.
namespace cpu_runtime::detail {
inline __attribute__((always_inline)) unsigned active_mask(const void* site) {
  return static_cast<unsigned>(
      shuffle<uint64_t>(WarpOp::kActive, 0, reinterpret_cast<uintptr_t>(site), 0, warpSize));
}
}  // namespace cpu_runtime::detail
#define __activemask()                       \
  ::cpu_runtime::detail::active_mask([] {    \
    static char cpu_runtime_activemask_site; \
    return &cpu_runtime_activemask_site;     \
  }())
