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

// The most parts a job may have: a few per participant, so that a participant that is slow to
// start or is pre-empted holds up at most a small part.
constexpr unsigned kPartsPerParticipant = 4;

// Runs fn(ctx, part, parts) for every part of [0, parts) and returns when all have run. The
// calling thread and `helpers` woken workers take the parts as they come free, the caller first;
// a part that no worker has claimed by the time the caller gets to it is the caller's. `helpers`
// must be less than participants() and `parts` at most kPartsPerParticipant * participants().
// With no helpers every part runs on the caller alone. Calls from several threads take turns.
using PartFn = void (*)(const void* ctx, unsigned part, unsigned parts);
void run_parts(unsigned parts, unsigned helpers, PartFn fn, const void* ctx);

// In a child made by fork, which has none of the parent's workers: the next run makes its own.
void forget_workers_after_fork();

}  // namespace cpu_runtime::detail
