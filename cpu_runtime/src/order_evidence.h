// The evidence of an order finding: which threads write the byte that changed in each order, and
// whose writes change what they write, found by traced runs from the memory before the launch.
#pragma once

#include <cuda_runtime.h>

#include <string>
#include <vector>

#include "checked_memory.h"
#include "device.h"

namespace cpu_runtime::detail {

// "<where> is written last by block (1, 0, 0) thread (127, 0, 0) in index order and by ... in
// reverse order", or "... in both orders, whose result changes with what ... writes". Leaves
// the regions as a traced run left them.
std::string order_evidence(Device& d, Launch& launch, const KernelRun& run,
                           const std::vector<Region>& regions, const Spot& s);

}  // namespace cpu_runtime::detail
