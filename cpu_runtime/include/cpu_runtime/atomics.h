// Atomic functions and memory fences of kernels, on global and shared memory alike. Included by
// <cuda_runtime.h>; not meant to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/atomics.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace cpu_runtime::detail {

// A GPU's atomics order nothing but themselves: relaxed.
constexpr int kAtomicOrder = __ATOMIC_RELAXED;

// The size of the program's own block of thread-local storage, which holds the shared memory of
// the block that runs on each worker; zero until the runtime has found it.
extern size_t program_tls_bytes;

// Whether `address` is shared memory, which only the threads of one block use, one at a time:
// the calling processor thread's dynamic shared memory (what lies past it up to the size limit is
// its guard), or its block of the program's thread-local storage, which holds static shared
// memory and on x86-64 ends at the thread pointer.
inline __attribute__((always_inline)) bool block_private(const void* address) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (a - reinterpret_cast<uintptr_t>(dynamic_shared_memory) < kDynamicSharedBytes) return true;
#if defined(__x86_64__)
  const uintptr_t end = reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
  return end - a - 1 < program_tls_bytes;
#else
  return false;
#endif
}

// Forward progress: a kernel thread that waits for another thread of its block polls memory in
// a loop, through atomic functions, fences or __nanosleep. After a run of polls of the same
// address by the same thread (fences and sleeps count for any address), it gives way to the
// block's other threads, and after CPU_RUNTIME_TIMEOUT seconds of such a run the launch is
// reported as timed out. A thread that polls several addresses in turn gives way after every
// so many of its atomic functions, whatever their addresses. A thread that does not wait meets
// neither count (a histogram's does a few atomic functions), and keeps running as the loop.
constexpr unsigned kPollsBeforeGivingWay = 64;
constexpr unsigned kAtomicsBeforeGivingWay = 1024;

// The calling processor thread's current run; the runtime keeps each fiber's.
struct PollRun {
  const void* address;
  uint64_t thread;  // the kernel thread's coordinates, with its block's x
  unsigned count;   // of the run of polls of the address
  unsigned polls;   // of any address, since the thread's first
  // Written when the thread gives way after a run: its count then, and when the run first gave
  // way, on the steady clock in ns. A count at or below the last one is a run begun since.
  unsigned given_way_at;
  int64_t since;
};
inline thread_local PollRun poll_run = {};

// Runs the block's other threads that can run before returning (cooperation.h). Out of line,
// and one copy per source, since it sets the source's own built-ins.
[[gnu::noinline, gnu::cold, maybe_unused]] static void give_way_to_block();

// One poll of `address`, or with `any` of whatever address the run polls; returns whether the
// thread gave way.
inline __attribute__((always_inline)) bool poll(const void* address, bool any) {
  PollRun& r = poll_run;
  const uint64_t thread =
      uint64_t{blockIdx.x} << 32 | threadIdx.z << 22 | threadIdx.y << 11 | threadIdx.x;
  if (r.thread != thread) {
    r.thread = thread;
    r.polls = 0;
    r.address = address;
    r.count = 0;
  } else if (!any && r.address != address) {
    r.address = address;
    r.count = 0;
  }
  const bool run = ++r.count % kPollsBeforeGivingWay == 0;
  if (__builtin_expect(!(run | (++r.polls % kAtomicsBeforeGivingWay == 0)), 1)) return false;
  give_way_to_block();
  return true;
}

// Set while the calling processor thread updates shared memory as below: the watchdog must not
// make the thread give way between its load and its store.
inline thread_local bool in_private_update = false;

// The update of shared memory, which the block's other threads cannot touch meanwhile: plain
// loads and stores, which a source that records its accesses makes as atomic ones, so that the
// record knows them for an atomic function's.
template <typename T, typename Next>
inline __attribute__((always_inline)) T private_update(T* address, Next next) {
  in_private_update = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  T old;
  if constexpr (kRecordsAccesses) {
    old = __atomic_load_n(address, kAtomicOrder);
    __atomic_store_n(address, next(old), kAtomicOrder);
  } else {
    old = *address;
    *address = next(old);
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  in_private_update = false;
  return old;
}

// Replaces *address with next(old) and returns old: as a plain update in shared memory, which
// the block's other threads cannot touch meanwhile, else with `locked` if given or a
// compare-and-swap loop.
template <typename T, typename Next>
inline __attribute__((always_inline)) T atomic_update(T* address, Next next) {
  poll(address, false);
  if (block_private(address)) return private_update(address, next);
  T old = __atomic_load_n(address, kAtomicOrder);
  while (!__atomic_compare_exchange_n(address, &old, next(old), true, kAtomicOrder, kAtomicOrder)) {
  }
  return old;
}

template <typename T, typename Next, typename Locked>
inline __attribute__((always_inline)) T atomic_update(T* address, Next next, Locked locked) {
  poll(address, false);
  if (!block_private(address)) return locked();
  return private_update(address, next);
}

// Floating-point values go through their bits, since the processor has no floating-point atomics.
template <typename T, typename Bits>
inline __attribute__((always_inline)) T atomic_add_float(T* address, T value) {
  static_assert(sizeof(T) == sizeof(Bits));
  const Bits old = atomic_update(reinterpret_cast<Bits*>(address), [value](Bits bits) {
    return __builtin_bit_cast(Bits, __builtin_bit_cast(T, bits) + value);
  });
  return __builtin_bit_cast(T, old);
}

}  // namespace cpu_runtime::detail

// An atomic function that the processor has, `expression` being the new value made of old and val.
#define CPU_RUNTIME_ATOMIC(name, builtin, expression, T)                                        \
  __device__ inline __attribute__((always_inline)) T name(T* address, T val) {                  \
    return ::cpu_runtime::detail::atomic_update(                                                \
        address, [val]([[maybe_unused]] T old) { return static_cast<T>(expression); },          \
        [address, val] { return builtin(address, val, ::cpu_runtime::detail::kAtomicOrder); }); \
  }
// One that it lacks, made of a compare-and-swap loop.
#define CPU_RUNTIME_ATOMIC_LOOP(name, expression, T)                           \
  __device__ inline __attribute__((always_inline)) T name(T* address, T val) { \
    return ::cpu_runtime::detail::atomic_update(                               \
        address, [val](T old) { return static_cast<T>(expression); });         \
  }
#define CPU_RUNTIME_ATOMIC_INTEGERS(name, builtin, expression) \
  CPU_RUNTIME_ATOMIC(name, builtin, expression, int)           \
  CPU_RUNTIME_ATOMIC(name, builtin, expression, unsigned int)  \
  CPU_RUNTIME_ATOMIC(name, builtin, expression, unsigned long long int)
#define CPU_RUNTIME_ATOMIC_ORDERED(name, expression)                \
  CPU_RUNTIME_ATOMIC_LOOP(name, expression, int)                    \
  CPU_RUNTIME_ATOMIC_LOOP(name, expression, unsigned int)           \
  CPU_RUNTIME_ATOMIC_LOOP(name, expression, unsigned long long int) \
  CPU_RUNTIME_ATOMIC_LOOP(name, expression, long long int)

CPU_RUNTIME_ATOMIC_INTEGERS(atomicAdd, __atomic_fetch_add, old + val)
CPU_RUNTIME_ATOMIC_INTEGERS(atomicAnd, __atomic_fetch_and, old& val)
CPU_RUNTIME_ATOMIC_INTEGERS(atomicOr, __atomic_fetch_or, old | val)
CPU_RUNTIME_ATOMIC_INTEGERS(atomicXor, __atomic_fetch_xor, old ^ val)
CPU_RUNTIME_ATOMIC_INTEGERS(atomicExch, __atomic_exchange_n, val)
CPU_RUNTIME_ATOMIC(atomicSub, __atomic_fetch_sub, old - val, int)
CPU_RUNTIME_ATOMIC(atomicSub, __atomic_fetch_sub, old - val, unsigned int)
CPU_RUNTIME_ATOMIC_ORDERED(atomicMin, val < old ? val : old)
CPU_RUNTIME_ATOMIC_ORDERED(atomicMax, val > old ? val : old)
// ((old >= val) ? 0 : (old + 1)) and (((old == 0) || (old > val)) ? val : (old - 1)), as the GPU
// counts.
CPU_RUNTIME_ATOMIC_LOOP(atomicInc, old >= val ? 0u : old + 1, unsigned int)
CPU_RUNTIME_ATOMIC_LOOP(atomicDec, old == 0 || old > val ? val : old - 1, unsigned int)
#undef CPU_RUNTIME_ATOMIC_ORDERED
#undef CPU_RUNTIME_ATOMIC_INTEGERS
#undef CPU_RUNTIME_ATOMIC_LOOP
#undef CPU_RUNTIME_ATOMIC

__device__ inline __attribute__((always_inline)) float atomicAdd(float* address, float val) {
  return cpu_runtime::detail::atomic_add_float<float, unsigned int>(address, val);
}
__device__ inline __attribute__((always_inline)) double atomicAdd(double* address, double val) {
  return cpu_runtime::detail::atomic_add_float<double, unsigned long long>(address, val);
}
__device__ inline __attribute__((always_inline)) float atomicExch(float* address, float val) {
  return __builtin_bit_cast(float, atomicExch(reinterpret_cast<unsigned int*>(address),
                                              __builtin_bit_cast(unsigned int, val)));
}

template <typename T>
__device__ inline __attribute__((always_inline)) T atomicCAS(T* address, T compare, T val) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                "atomicCAS takes an integer of 16, 32 or 64 bits");
  return cpu_runtime::detail::atomic_update(
      address, [compare, val](T old) { return old == compare ? val : old; },
      [address, compare, val] {
        T expected = compare;
        __atomic_compare_exchange_n(address, &expected, val, false,
                                    cpu_runtime::detail::kAtomicOrder,
                                    cpu_runtime::detail::kAtomicOrder);
        return expected;
      });
}

// All threads of a block run on one processor thread, so ordering within the block needs only
// the compiler's. A fence counts as a poll: a thread that waits for a plain store often fences
// between its loads.
__device__ inline __attribute__((always_inline)) void __threadfence_block() {
  cpu_runtime::detail::poll(nullptr, true);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
__device__ inline __attribute__((always_inline)) void __threadfence() {
  cpu_runtime::detail::poll(nullptr, true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
__device__ inline __attribute__((always_inline)) void __threadfence_system() {
  cpu_runtime::detail::poll(nullptr, true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
// A thread that sleeps waits for others: it gives way at once, for however long it asked.
__device__ inline __attribute__((always_inline)) void __nanosleep(unsigned) {
  if (!cpu_runtime::detail::poll(nullptr, true)) cpu_runtime::detail::give_way_to_block();
}
