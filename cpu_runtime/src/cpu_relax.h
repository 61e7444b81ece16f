// The processor told that this thread spins, waiting for another (not the system call of that
// name), so that it yields its core's resources meanwhile.
#pragma once

namespace cpu_runtime::detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace cpu_runtime::detail
