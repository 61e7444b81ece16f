// Blocks that run at once, as a GPU runs every block of a grid that it holds at once: a block
// whose threads all wait, polling memory that no thread of theirs will write, hands the blocks of
// its range not yet begun on to a thread of the runtime's own (block.cpp), where they run
// meanwhile, and the launch ends once they have. Only for a grid within what the device query
// reports the device holds at once; beyond it a GPU promises nothing, and the wait times out.
#pragma once

#include <atomic>
#include <cstdint>

#include "block.h"
#include "fault.h"

namespace cpu_runtime::detail {

// A fast run of a launch, on the pool and on the threads its blocks hand on to.
struct LaunchRun {
  BlockRange blocks;   // the executor loop
  KernelFault* fault;  // the first fault, written by the thread that sets launch->faulted
  std::atomic<unsigned> handed_on{0};  // ranges handed on that have not ended
};

// Runs blocks [first, last) of the launch on the calling thread, less those it hands on; a fault
// of theirs is the launch's first unless another thread's came before.
void run_range(const ThreadRange& threads, uint64_t first, uint64_t last);

// Whether the device holds every block of the launch at once, as its query reports.
bool held_at_once(const Launch& launch);

// Hands blocks `rest` of the launch on to a thread of the runtime's own, if the range is part of
// a fast run, the grid is one the device holds at once and such a thread can be had; whether it
// did. Called by a block's threads, in the runtime.
bool hand_on(const ThreadRange& threads, BlockSpan rest);

// Returns once every range handed on in the run has ended.
void wait_for_handed_on(LaunchRun& run);

// In a child made by fork, which has none of the parent's threads.
void forget_hand_off_threads_after_fork();

}  // namespace cpu_runtime::detail
