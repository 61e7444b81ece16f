// Memory faults of kernels: an access that the processor refuses (a guard page after an
// allocation, a null or stray pointer, the end of a thread's stack) aborts the kernel's range
// instead of the process. Signals that kernel code did not cause keep the program's own action.
#pragma once

#include <cuda_runtime.h>

#include "block.h"

namespace cpu_runtime::detail {

enum class FaultKind {
  kAccess,   // an access the processor refused
  kSlack,    // the traced run found a write to the slack after a thread waited or returned
  kStuck,    // the threads of a block wait for each other where none can go on
  kNoStack,  // no memory was left for the stacks of a block's threads
};

// What a faulting access touched, or why the kernel could not go on.
struct MemoryFault {
  uintptr_t address = 0;
  bool write = false;
  FaultKind kind = FaultKind::kAccess;
  // For kStuck: the threads that wait at a barrier and in warp functions.
  unsigned at_barrier = 0;
  unsigned in_warp = 0;
};

// Runs blocks [first, last) of the launch; returns false if the kernel code faulted, with what
// it touched in *fault when fault is not null.
bool run_catching_faults(BlockRange range, const ThreadRange& threads, uint64_t first,
                         uint64_t last, MemoryFault* fault = nullptr);

// Ends the range that the calling thread runs as a fault would, from any of a block's fibers.
[[noreturn]] void abort_kernel(const MemoryFault& fault);

// An alternate signal stack, on which the fault handler runs even when a kernel has used up its
// thread's stack. make_signal_stack returns null when no memory is left for one.
void* make_signal_stack();
void free_signal_stack(void* stack);
void use_signal_stack(void* stack);  // for the calling thread, for the rest of its life

}  // namespace cpu_runtime::detail
