// The persistent worker pool that runs the parts of a launch or of a large copy.
#pragma once

#include <cstdint>

namespace cpu_runtime::detail {

// Items [first, last) of part `part` when `items` are split into `parts` contiguous parts.
struct Range {
  uint64_t first;
  uint64_t last;
};
Range part_of(uint64_t items, unsigned parts, unsigned part);

// The calling thread plus the workers that exist; the first call creates them, as many as the
// settings ask for less the ones that cannot be created.
unsigned participants();

// Runs fn(ctx, part, parts) for every part of [0, parts), the calling thread taking part 0 and
// any part that no worker has claimed by the time it is done, and returns when all have run.
// `parts` must not exceed participants(); a single part runs on the caller alone. Calls from
// several threads take turns.
using PartFn = void (*)(const void* ctx, unsigned part, unsigned parts);
void run_parts(unsigned parts, PartFn fn, const void* ctx);

// In a child made by fork, which has none of the parent's workers: the next run makes its own.
void forget_workers_after_fork();

}  // namespace cpu_runtime::detail
