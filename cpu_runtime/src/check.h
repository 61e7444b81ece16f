// The checking mode's launches (CPU_RUNTIME_CHECK): results that depend on the order in which
// the kernel's threads run, or on device bytes never written, are reported as findings.
#pragma once

#include <cuda_runtime.h>

#include "device.h"

namespace cpu_runtime::detail {

// Runs the launch on the calling thread, in index order, with the results the program gets, and
// then the checks that the settings ask for, on a copy of the memory it may write. Returns false
// when that first run faulted or wrote into an allocation's slack: a fault to report as usual.
bool run_checked(Device& d, Launch& launch, const KernelRun& run);

}  // namespace cpu_runtime::detail
