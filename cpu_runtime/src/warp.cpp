/*
 * Works out what each lane of a 32-lane warp gets from its call. One pass gathers the group's
 * nonzero operands into a mask that the vote cases share; a second answers each lane by its own
 * op, shuffles going through source_lane. Entries of lanes outside the group are left untouched.
 */
#include "warp.h"

namespace cpu_runtime::detail {
namespace {

// A width that is not a power of two up to 32 counts as the whole warp.
unsigned group_width(unsigned width) {
  // Zero needs its own test, since it would pass the power-of-two check.
  return width == 0 || width > 32 || (width & (width - 1)) != 0 ? 32 : width;
}

// The lane that `lane`'s shuffle reads, or `lane` itself where it reads its own value.
unsigned source_lane(const WarpCall& call, unsigned lane) {
  const unsigned width = group_width(call.width);
  // The mask relies on a power-of-two width: lane 13 with width 8 gives first 8, offset 5.
  const unsigned first = lane & ~(width - 1);  // of the lane's group
  const unsigned offset = lane - first;
  switch (call.op) {
    case WarpOp::kShfl:
      return first + call.lane % width;
    case WarpOp::kShflUp:
      return offset >= call.lane ? lane - call.lane : lane;
    case WarpOp::kShflDown:
      // Comparing before adding keeps a huge call.lane from wrapping round.
      return call.lane < width - offset ? lane + call.lane : lane;
    case WarpOp::kShflXor: {
      const unsigned source = lane ^ call.lane;
      // Only the upper end is tested, so an earlier group can be read: width 8, lane 13 xor 8
      // gives 5.
      return source < first + width ? source : lane;
    }
    default:
      return lane;
  }
}

}  // namespace

void warp_results(const WarpLane (&lanes)[32], uint32_t group, uint64_t (&results)[32]) {
  uint32_t ballot = 0;
  for (unsigned k = 0; k < 32; ++k) {
    if ((group >> k & 1) && lanes[k].value != 0) ballot |= 1u << k;
  }
  for (unsigned k = 0; k < 32; ++k) {
    if (!(group >> k & 1)) continue;
    switch (lanes[k].call.op) {
      case WarpOp::kSync:
        results[k] = 0;
        break;
      case WarpOp::kBallot:
        results[k] = ballot;
        break;
      case WarpOp::kAll:
        results[k] = ballot == group;
        break;
      case WarpOp::kAny:
        results[k] = ballot != 0;
        break;
      case WarpOp::kMatch: {
        uint32_t same = 0;
        for (unsigned j = 0; j < 32; ++j) {
          if ((group >> j & 1) && lanes[j].call.op == lanes[k].call.op &&
              lanes[j].value == lanes[k].value) {
            same |= 1u << j;
          }
        }
        results[k] = same;
        break;
      }
      default: {
        const unsigned source = source_lane(lanes[k].call, k);
        // source is below 32 in every case, which keeps the shift valid.
        results[k] = group >> source & 1 ? lanes[source].value : lanes[k].value;
      }
    }
  }
}

}  // namespace cpu_runtime::detail
