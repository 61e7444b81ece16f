// Atomic functions and memory fences of kernels, on global and shared memory alike. Included by
// <cuda_runtime.h>; not meant to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/atomics.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <atomic>

namespace cpu_runtime::detail {

// A GPU's atomics order nothing but themselves: relaxed.
constexpr int kAtomicOrder = __ATOMIC_RELAXED;

// Replaces *address with next(old) and returns old, for operations the processor lacks.
template <typename T, typename Next>
inline __attribute__((always_inline)) T atomic_update(T* address, Next next) {
  T old = __atomic_load_n(address, kAtomicOrder);
  while (!__atomic_compare_exchange_n(address, &old, next(old), true, kAtomicOrder, kAtomicOrder)) {
  }
  return old;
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

template <typename T>
inline __attribute__((always_inline)) T atomic_fetch_min(T* address, T value, int) {
  return atomic_update(address, [value](T old) { return value < old ? value : old; });
}
template <typename T>
inline __attribute__((always_inline)) T atomic_fetch_max(T* address, T value, int) {
  return atomic_update(address, [value](T old) { return value > old ? value : old; });
}

}  // namespace cpu_runtime::detail

#define CPU_RUNTIME_ATOMIC(name, builtin, T)                                   \
  __device__ inline __attribute__((always_inline)) T name(T* address, T val) { \
    return builtin(address, val, ::cpu_runtime::detail::kAtomicOrder);         \
  }
#define CPU_RUNTIME_ATOMIC_INTEGERS(name, builtin) \
  CPU_RUNTIME_ATOMIC(name, builtin, int)           \
  CPU_RUNTIME_ATOMIC(name, builtin, unsigned int)  \
  CPU_RUNTIME_ATOMIC(name, builtin, unsigned long long int)

CPU_RUNTIME_ATOMIC_INTEGERS(atomicAdd, __atomic_fetch_add)
CPU_RUNTIME_ATOMIC_INTEGERS(atomicAnd, __atomic_fetch_and)
CPU_RUNTIME_ATOMIC_INTEGERS(atomicOr, __atomic_fetch_or)
CPU_RUNTIME_ATOMIC_INTEGERS(atomicXor, __atomic_fetch_xor)
CPU_RUNTIME_ATOMIC_INTEGERS(atomicExch, __atomic_exchange_n)
CPU_RUNTIME_ATOMIC(atomicSub, __atomic_fetch_sub, int)
CPU_RUNTIME_ATOMIC(atomicSub, __atomic_fetch_sub, unsigned int)
CPU_RUNTIME_ATOMIC_INTEGERS(atomicMin, ::cpu_runtime::detail::atomic_fetch_min)
CPU_RUNTIME_ATOMIC_INTEGERS(atomicMax, ::cpu_runtime::detail::atomic_fetch_max)
CPU_RUNTIME_ATOMIC(atomicMin, ::cpu_runtime::detail::atomic_fetch_min, long long int)
CPU_RUNTIME_ATOMIC(atomicMax, ::cpu_runtime::detail::atomic_fetch_max, long long int)
#undef CPU_RUNTIME_ATOMIC_INTEGERS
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

// ((old >= val) ? 0 : (old + 1)), as the GPU counts.
__device__ inline __attribute__((always_inline)) unsigned int atomicInc(unsigned int* address,
                                                                        unsigned int val) {
  return cpu_runtime::detail::atomic_update(
      address, [val](unsigned int old) { return old >= val ? 0u : old + 1; });
}
// (((old == 0) || (old > val)) ? val : (old - 1)).
__device__ inline __attribute__((always_inline)) unsigned int atomicDec(unsigned int* address,
                                                                        unsigned int val) {
  return cpu_runtime::detail::atomic_update(
      address, [val](unsigned int old) { return old == 0 || old > val ? val : old - 1; });
}

template <typename T>
__device__ inline __attribute__((always_inline)) T atomicCAS(T* address, T compare, T val) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                "atomicCAS takes an integer of 16, 32 or 64 bits");
  __atomic_compare_exchange_n(address, &compare, val, false, cpu_runtime::detail::kAtomicOrder,
                              cpu_runtime::detail::kAtomicOrder);
  return compare;
}

// All threads of a block run on one processor thread, so ordering within the block needs only
// the compiler's.
__device__ inline __attribute__((always_inline)) void __threadfence_block() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
__device__ inline __attribute__((always_inline)) void __threadfence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
__device__ inline __attribute__((always_inline)) void __threadfence_system() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
