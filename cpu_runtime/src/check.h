// The checking mode's launches (CPU_RUNTIME_CHECK): results that depend on the order in which
// the kernel's threads run, or on device bytes never written, are reported as findings.
#pragma once

#include <cuda_runtime.h>

#include "device.h"
#include "fault.h"

namespace cpu_runtime::detail {

// Runs the launch on the calling thread, in index order, with the results the program gets, and
// then the checks that the settings ask for, on a copy of the memory it may write. When that
// first run faults, or writes into an allocation's slack, the checks are skipped and the fault is
// left to report as usual: what stopped the run goes to *stopped, the slack keeps what it wrote.
void run_checked(Device& d, Launch& launch, const KernelRun& run, KernelFault* stopped);

}  // namespace cpu_runtime::detail
