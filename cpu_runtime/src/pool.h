// The persistent worker pool that runs the blocks of a launch.
#pragma once

#include <cuda_runtime.h>

namespace cpu_runtime::detail {

// Splits the launch's blocks into one contiguous range per participant (the calling thread is
// one of them) and returns when every range has run. Launches too small to share run on the
// caller alone.
// A range whose kernel code faults sets launch.faulted.
void run_on_pool(Launch& launch, BlockRange range, const void* args);

}  // namespace cpu_runtime::detail
