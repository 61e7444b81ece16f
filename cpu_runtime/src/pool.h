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

// How one kind of work is shared out. One participant runs it per `per_worker` items begun, so
// that work of no more than that runs on the caller alone and larger work wakes workers; it is
// split into parts of about `per_part` items (at most kPartsPerParticipant a participant), which
// the caller and the woken workers claim as they come free, each starting on a stretch of its
// own, so a participant that is slow to start or is pre-empted holds up at most a small part.
struct Split {
  uint64_t per_worker;
  uint64_t per_part;
};
// Kernel threads: about what one processor blends in the time that waking a worker and having
// it start costs (bench/README.md has the figures).
constexpr Split kKernelThreads{uint64_t{1} << 15, uint64_t{1} << 14};
// Bytes of a copy: one processor copies far slower than the memory system can; a worker is
// worth waking for about what it copies in the time that waking it costs.
constexpr Split kCopyBytes{uint64_t{4} << 20, uint64_t{1} << 20};

// Runs fn(ctx, part, parts) over the parts of `items` items of work, shared as `split` says, in
// at most `max_parts` parts; returns when all have run.
void run_split(uint64_t items, uint64_t max_parts, const Split& split, PartFn fn, const void* ctx);

// Runs f(first, last) over the parts of bytes [0, bytes) as run_split shares out a copy's, and
// returns when all have run.
template <typename F>
void for_byte_parts(uint64_t bytes, const F& f) {
  struct Job {
    uint64_t bytes;
    const F* f;
  };
  const Job job = {bytes, &f};
  const PartFn part_fn = [](const void* ctx, unsigned part, unsigned parts) {
    const Job& j = *static_cast<const Job*>(ctx);
    const Range r = part_of(j.bytes, parts, part);
    (*j.f)(r.first, r.last);
  };
  run_split(bytes, bytes, kCopyBytes, part_fn, &job);
}

// In a child made by fork, which has none of the parent's workers: the next run makes its own.
void forget_workers_after_fork();

// Starts a thread of the runtime's own that runs body(arg): it runs only kernel code and copies,
// with worker_mask() and an alternate signal stack from its start. Returns whether it started
// (if not, arg is still the caller's).
bool start_runtime_thread(void (*body)(void*), void* arg);

}  // namespace cpu_runtime::detail
