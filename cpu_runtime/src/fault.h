// Memory faults of kernels: an access that the processor refuses (a guard page after an
// allocation, a null or stray pointer) aborts the kernel's range instead of the process.
#pragma once

#include <cuda_runtime.h>

namespace cpu_runtime::detail {

// Runs blocks [first, last) of the launch; returns false if the kernel code faulted.
bool run_catching_faults(BlockRange range, const void* args, const Launch& launch, uint64_t first,
                         uint64_t last);

}  // namespace cpu_runtime::detail
