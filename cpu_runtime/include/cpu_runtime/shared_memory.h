// Dynamic shared memory on the cpu back end. Included by <cuda_runtime.h>.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/shared_memory.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <cstddef>

namespace cpu_runtime::detail {

// The largest dynamic shared memory a launch may ask for.
constexpr size_t kDynamicSharedBytes = 48 * 1024;

// The dynamic shared memory of the block that runs on this processor thread: the launch's
// dynamicSmemBytes, rounded up to 16, that end where a guard page starts, so that an access past
// them faults. Set before the thread runs a launch's blocks.
inline thread_local unsigned char* dynamic_shared_memory = nullptr;

// Points dynamic_shared_memory at `bytes` before this thread's guard page.
void use_dynamic_shared(size_t bytes);

// extern __shared__ T name[] (as the build translates it) and DYNAMIC_SHARED(T, name).
template <typename T, size_t Align>
inline T* dynamic_shared() {
  static_assert(alignof(T) <= 16 && Align <= 16,
                "dynamic shared memory is aligned to 16 bytes on the cpu back end");
  return reinterpret_cast<T*>(dynamic_shared_memory);
}

}  // namespace cpu_runtime::detail
