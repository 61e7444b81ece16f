// The device's limits, which launches are checked against and the device query reports.
#pragma once

#include <cuda_runtime.h>

namespace cpu_runtime::detail {

// Those of the kind of GPU the programs were written for.
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr dim3 kMaxBlock{1024, 1024, 64};
constexpr dim3 kMaxGrid{2147483647u, 65535, 65535};
// Blocks that a worker (a multiprocessor, to the device query) holds at once: it runs one block
// at a time, from its start to its end, besides those that a waiting block hands on.
constexpr unsigned kBlocksPerWorker = 1;
// kDynamicSharedBytes (cpu_runtime/shared_memory.h) is the most shared memory a block may have.

}  // namespace cpu_runtime::detail
