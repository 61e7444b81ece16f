// Dynamic shared memory on the cpu back end. Included by <cuda_runtime.h>.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/shared_memory.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <cstddef>

namespace cpu_runtime::detail {

// The dynamic shared memory of the block that runs on this processor thread (DYNAMIC_SHARED in
// gpu_conventions.h), as large as the device allows.
constexpr size_t kDynamicSharedBytes = 48 * 1024;
alignas(16) inline thread_local unsigned char dynamic_shared_memory[kDynamicSharedBytes];

}  // namespace cpu_runtime::detail
