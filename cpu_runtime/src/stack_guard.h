// The inaccessible gap below each stack that the runtime makes for kernel code.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace cpu_runtime::detail {

// A frame larger than a page is touched at intervals as it is made (-fstack-clash-protection),
// so a frame too large for its stack faults in the gap below it, where the fault handler knows
// it for an overflow, provided no interval skips the gap: whole pages, and at least the largest
// interval that a compiler for this processor uses.
inline size_t stack_guard_size() {
#if defined(__x86_64__)
  constexpr size_t kProbeInterval = size_t{4} << 10;  // GCC's and Clang's
#else
  constexpr size_t kProbeInterval = size_t{64} << 10;  // the largest: GCC's on ARM64
#endif
  static const size_t size = std::max(static_cast<size_t>(sysconf(_SC_PAGESIZE)), kProbeInterval);
  return size;
}

}  // namespace cpu_runtime::detail
