// Memory faults of kernels: an access that the processor refuses (a guard page after an
// allocation, a null or stray pointer, the end of a thread's stack) aborts the kernel's range
// instead of the process. Signals that kernel code did not cause keep the program's own action.
#pragma once

#include <cuda_runtime.h>

namespace cpu_runtime::detail {

// What a faulting access touched.
struct MemoryFault {
  uintptr_t address = 0;
  bool write = false;
};

// Runs blocks [first, last) of the launch; returns false if the kernel code faulted, with what
// it touched in *fault when fault is not null.
bool run_catching_faults(BlockRange range, const void* args, const Launch& launch, uint64_t first,
                         uint64_t last, MemoryFault* fault = nullptr);

// An alternate signal stack, on which the fault handler runs even when a kernel has used up its
// thread's stack. make_signal_stack returns null when no memory is left for one.
void* make_signal_stack();
void free_signal_stack(void* stack);
void use_signal_stack(void* stack);  // for the calling thread, for the rest of its life

}  // namespace cpu_runtime::detail
