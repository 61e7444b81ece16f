// The checking mode's launches (CPU_RUNTIME_CHECK): results that depend on the order in which
// the kernel's threads run, or on device bytes never written, are reported as findings.
#pragma once

#include <cuda_runtime.h>

#include "device.h"
#include "fault.h"

namespace cpu_runtime::detail {

// Runs the launch with the results the program gets, and then the checks that the settings ask
// for, from a copy of the memory it may write. When that first run faults, or writes into an
// allocation's slack, the checks are skipped and the fault is left to report as usual: what
// stopped the run goes to *stopped, the slack keeps what it wrote.
void run_checked(Device& d, Launch& launch, const KernelRun& run, KernelFault* stopped);

// Whether launches are checked as the settings say (the default) or not at all, from now on: the
// benchmarks time a launch both ways in one process.
void check_launches(bool checked);
bool launches_checked();

// The launch's blocks shared among the workers, as an unchecked launch runs (launch.cpp); when
// the launch is reversed, the blocks of each part last first, and the parts last first.
void run_on_pool(Launch& launch, const KernelRun& run, KernelFault* fault);

}  // namespace cpu_runtime::detail
