// Blocks that a barrier or warp function took over: their threads run on fibers, each up to where
// it waits, in index order (reversed when the launch asks), until every one has returned.
#pragma once

#include <cuda_runtime.h>

namespace cpu_runtime::detail {

// What the threads of a range of blocks need to start on fibers.
struct ThreadRange {
  ThreadEntry entry;
  const void* args;
  const Launch* launch;
  bool traced;  // tell the traced run which thread runs, and check each thread when it stops
};

inline ThreadRange threads_of(const KernelRun& run, const Launch& launch, bool traced) {
  return {run.thread, run.args, &launch, traced};
}

// For the calling processor thread, while it runs a range of blocks.
void enter_range(const ThreadRange* range);
// After a fault or deadlock jumped out of the range: its block is dropped.
void abandon_block();

}  // namespace cpu_runtime::detail
