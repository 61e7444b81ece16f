// The persistent worker pool that runs the blocks of a launch.
#pragma once

#include <cuda_runtime.h>

namespace cpu_runtime::detail {

// Splits the launch's blocks into contiguous ranges, one per part (a part for every 16384 kernel
// threads, up to one per worker, the calling thread being one of them), and returns when every
// range has run. A launch with a single part runs on the caller alone. A range whose kernel code
// faults sets launch.faulted.
void run_on_pool(Launch& launch, BlockRange range, const void* args);

}  // namespace cpu_runtime::detail
