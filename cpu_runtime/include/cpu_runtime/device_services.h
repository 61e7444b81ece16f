// What device code has beside arithmetic: read-only loads, clocks, sleeping, traps, printf and
// assert (and the C headers the real <cuda_runtime.h> brings with them). Included by
// <cuda_runtime.h>; not meant to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/device_services.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <assert.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <new>

// A load through the read-only cache: a plain load here.
template <typename T>
__device__ inline T __ldg(const T* address) {
  return *address;
}

// clock() is the C library's (processor time of the process, in clock_t units); clock64()
// counts the processor's cycles where it has a cycle counter, nanoseconds otherwise. Either
// only ever grows, which is what timing a stretch of kernel code needs.
__device__ inline long long clock64() {
#if defined(__x86_64__)
  return static_cast<long long>(__builtin_ia32_rdtsc());
#else
  return std::chrono::steady_clock::now().time_since_epoch().count();
#endif
}

// Ends the kernel with a fault (a trap instruction: the launch fails with
// cudaErrorLaunchFailure, as a GPU's trap does).
[[noreturn]] __device__ inline void __trap() {
#if defined(__x86_64__)
  asm volatile("int3");
#endif
  __builtin_trap();
}
