// What a warp function gives each lane, once the lanes it waits for have all called it.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace cpu_runtime::detail {

// One lane's call and operand.
struct WarpLane {
  WarpCall call;
  uint64_t value;
};

// The results of the lanes in `group` (bit k for lane k), which have all called: results[k] for
// each of them. A shuffle from a lane outside the group, or from a later group of `width` lanes,
// gives the lane its own value, as on a GPU.
void warp_results(const WarpLane (&lanes)[32], uint32_t group, uint64_t (&results)[32]);

}  // namespace cpu_runtime::detail
