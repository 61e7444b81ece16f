// Whether a memory access that the processor refused was a write, from the signal's context.
#pragma once

#include <signal.h>

namespace cpu_runtime::detail {

// For SIGSEGV and SIGBUS raised by the processor. False where the architecture's signal frame
// tells nothing of the access.
bool faulting_access_was_write(const siginfo_t* info, const void* context);

}  // namespace cpu_runtime::detail
