#!/usr/bin/env bash
# Builds both back ends and runs the whole test suite, the cpu back end with GCC and with Clang;
# builds the cpu back end for ARM64 and runs its tests under emulation, but for those that
# emulation rules out; then builds the cpu back end again with sanitizers: the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the runtime's tests and one run of each
# program under ThreadSanitizer. The cuda back end is built and run only where nvcc is installed;
# on a machine without a GPU its tests expect the programs to fail at their first checked call.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build/cpu -DGPU_BACKEND=cpu
cmake --build build/cpu -j "$jobs"
ctest --test-dir build/cpu --output-on-failure -j "$jobs"

# The cpu back end built by Clang too: Debian's default (clang, version 14), which is also
# Ubuntu 22.04's, the oldest that the project supports.
cmake -S . -B build/clang -DGPU_BACKEND=cpu -DCMAKE_CXX_COMPILER=clang++
cmake --build build/clang -j "$jobs"
ctest --test-dir build/clang --output-on-failure -j "$jobs"

nvcc=$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)
if [[ -x $nvcc ]]; then
  cmake -S . -B build/cuda -DGPU_BACKEND=cuda -DCMAKE_CUDA_COMPILER="$nvcc"
  cmake --build build/cuda -j "$jobs"
  ctest --test-dir build/cuda --output-on-failure -j "$jobs"
else
  echo "nvcc not found: the cuda back end is not built."
fi

# ARM64: a cross build (cmake/aarch64-linux-gnu.cmake) without the image programs, its tests run
# under qemu-user; the tests' harness starts the build's programs through it too. Left out is what
# qemu-user, or a system that cannot run ARM64 programs by itself, rules out. The toolchain is
# given only to the first configure, the one that reads it.
toolchain=()
[[ -f build/arm64/CMakeCache.txt ]] || toolchain=(--toolchain cmake/aarch64-linux-gnu.cmake)
cmake -S . -B build/arm64 "${toolchain[@]}" -DBUILD_IMAGE_PROGRAMS=OFF
cmake --build build/arm64 -j "$jobs"
not_under_qemu=(
  # Shell scripts that need the cross compiler and the host's tools, and a shell that starts a
  # program of the build itself.
  '^(Translate|Translation|Build|Package)\.'
  '^Haldrin\.SaysSoWhenItsOutputIsLost'
  # qemu-user aborts in the forked child of a multi-threaded process once that child starts
  # threads (its workers, or the watchdog at its first launch).
  '^FiberLimits\.AFork(edChild|WhileAnotherThread)'
  '^RuntimePlatform\.ForkedChildrenExitCleanlyAndGetARuntimeOfTheirOwn'
  # qemu-user accepts a limit on the address space (RLIMIT_AS) but does not apply it: the probe
  # finds room for a thread, and the check's case beside a large allocation copies it and runs
  # past its deadline.
  '^RuntimePlatform\.ALaunchRunsWhenTheAddressSpaceHasNoRoomForAWorker'
  '^RuntimeCheck\.EachRuleReportsItsBugsInOneLineAndTheProcessFails'
  # qemu-user prints a line of its own on standard error when a signal ends the program. (Its
  # integer division by zero also expects SIGFPE, which ARM64 does not raise.)
  '^RuntimePlatform\.ASignalThatNoKernelCausedTakesItsDefaultAction'
)
ctest --test-dir build/arm64 --output-on-failure -j "$jobs" \
  -E "$(IFS='|'; echo "${not_under_qemu[*]}")"

# A sanitizer's finding ends the process that made it with a failure status (the builds do not
# recover from one), so the test that ran it fails. These settings hold for the builds too, which
# run the test programs to list their tests, and the programs that the tests start inherit them.
# Suppressions cover only the GUI libraries' own code (tests/sanitizers/). Kernel faults need no
# setting: the runtime's SIGSEGV handler takes over from AddressSanitizer's (its default,
# handle_segv=1, allows that) and hands back any fault that is not a kernel's.
suppressions=$PWD/tests/sanitizers
export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp"

cmake -S . -B build/asan -DGPU_BACKEND=cpu -DSANITIZE=address,undefined
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

# Under ThreadSanitizer: the runtime's and the kernels' tests (ctest label tsan, which
# tests/CMakeLists.txt gives them), and one run of each program.
one_run_each='^(Haldrin\.Prints|Tavrel\.Shows|Quenlor\.Shows|Brisvane\.Shows|Sorquil\.Shows)[A-Za-z0-9]*$'
cmake -S . -B build/tsan -DGPU_BACKEND=cpu -DSANITIZE=thread
cmake --build build/tsan -j "$jobs"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R "$one_run_each"
