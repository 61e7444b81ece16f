// Blocks that a barrier or warp function took over: their threads run on fibers, each up to where
// it waits, in index order (reversed when the launch asks), until every one has returned.
#pragma once

#include <cuda_runtime.h>

namespace cpu_runtime::detail {

struct LaunchRun;  // hand_off.h

// What the threads of a range of blocks need to start on fibers.
struct ThreadRange {
  ThreadEntry entry;
  SetThread set_thread;
  const void* args;
  const Launch* launch;
  bool traced;  // tell the traced run which thread runs, and check each thread when it stops
  // The fast run that the range is part of, where its waiting blocks hand blocks on; null for the
  // traced run, whose blocks run one after another on one thread.
  LaunchRun* run = nullptr;
};

inline ThreadRange threads_of(const KernelRun& run, const Launch& launch, bool traced) {
  return {run.thread, run.set_thread, run.args, &launch, traced};
}

// For the calling processor thread, while it runs the span of blocks `blocks`.
void enter_range(const ThreadRange* range, BlockSpan* blocks);
// After a fault or deadlock jumped out of the range: its block is dropped.
void abandon_block();

// What the watchdog's signal does on the thread it interrupted, which had made no progress for
// `stuck_ns`: in kernel code of a taken-over block, outside the runtime, the thread gives way if
// another of its block can run; else, past the settings' timeout, its launch times out.
void watchdog_interrupt(int64_t stuck_ns);

}  // namespace cpu_runtime::detail
