# kernel_cxx_flags: the flags kernel code is compiled with on the cpu back end, which this
# project's build gives every C++ source, the runtime passes on to what links it, and cucc uses.
include_guard(GLOBAL)

option(CPU_RUNTIME_NATIVE "Optimise the cpu back end for this machine's processor (-march=native)" OFF)

# Floating-point contraction is off everywhere, so a multiply followed by an add rounds twice on
# every machine and back end and results do not depend on the processor. Math functions need not
# set errno (device code never does), so a square root stays one instruction that the vectoriser
# can use. A frame larger than a page is probed page by page, so a kernel that overflows its stack
# faults at the stack's guard, where the runtime catches it, instead of writing over whatever
# memory lies below.
set(kernel_cxx_flags -ffp-contract=off -fno-math-errno -fstack-clash-protection)
# The executor's thread loop tests, after each kernel thread, whether a barrier took the block
# over; for a kernel that calls none the test never changes, and the compiler moves it out of the
# loop by making two copies of it, one of which it vectorises. It does that only for loops smaller
# than a limit that the blend's loop already passes, so the limit is raised.
if(NOT GPU_BACKEND STREQUAL "cuda" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND kernel_cxx_flags --param=max-unswitch-insns=2000)
endif()
if(CPU_RUNTIME_NATIVE)
  list(APPEND kernel_cxx_flags -march=native)
endif()

# kernel_access_options: kernel code that tells the checking mode of each access it makes
# (src/access.h). GCC instruments every load, store and atomic function for its thread sanitizer,
# and the runtime supplies the functions that the instrumented code calls (src/access_hooks.cpp).
# Instrumented code cannot be inlined into code that is not, so a kernel source is instrumented
# whole, its unchecked launches too. Not with a sanitizer's own build, whose library supplies
# those functions; empty where the build cannot record.
set(kernel_access_options "")
if(NOT GPU_BACKEND STREQUAL "cuda" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT SANITIZE)
  set(kernel_access_options -fsanitize=thread --param=tsan-instrument-func-entry-exit=0 -Wno-tsan
      -DCPU_RUNTIME_RECORDED_ACCESSES)
endif()
