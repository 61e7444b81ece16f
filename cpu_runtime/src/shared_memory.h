// Where the dynamic shared memory of each processor thread lives, for the fault reports.
#pragma once

#include <cstdint>
#include <string>

namespace cpu_runtime::detail {

// "N bytes past the end of the block's dynamic shared memory" when `address` lies in the guard
// of some thread's dynamic shared memory; empty otherwise.
std::string describe_dynamic_shared(uintptr_t address);

// Where `address` lies in the guard of some thread's dynamic shared memory, counted from the
// guard's start, or -1: an access that faults there faults at the same place on every thread.
intptr_t dynamic_shared_guard_offset(uintptr_t address);

}  // namespace cpu_runtime::detail
