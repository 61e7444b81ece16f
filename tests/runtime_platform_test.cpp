// The runtime inside a whole process: fork, threads that cannot be created, calls made while
// the process exits, signals that no kernel caused and a kernel that overflows its stack. Each
// case runs platform_probe (see platform_probe.cpp) and checks what it printed and how it ended.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"
#include "program_output.h"
#include "text_pattern.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's handler of deadly signals is the action that the probe had for them before the
// runtime's: it reports the signal and exits with a failure status instead of dying by it.
constexpr bool kSanitizerHandlesDeadlySignals = true;
#else
constexpr bool kSanitizerHandlesDeadlySignals = false;
#endif

#ifdef __SANITIZE_ADDRESS__
// LeakSanitizer cannot check a child forked from a process with threads: it takes the parent's
// threads for the child's own, warns that it cannot stop them and reports what only they held.
const harness::Env kForkEnv = {{"ASAN_OPTIONS", "detect_leaks=0"}};
#else
const harness::Env kForkEnv = {};
#endif

// "" is the default: a worker for every processor.
constexpr const char* kWorkerCounts[] = {"1", ""};

harness::RunResult probe(const std::string& mode, const std::string& workers,
                         harness::Env env = {}) {
  env["CPU_RUNTIME_THREADS"] = workers;
  harness::Process p(program_test::program("platform_probe"), {mode}, ".", env);
  return p.wait(harness::kTimeout);
}

bool exited_cleanly(const harness::RunResult& r) { return r.exited && r.exit_code == 0; }

// The runtime's report of a kernel's fault: one line that names the kernel.
void expect_one_fault_report(const std::string& err, const std::string& kernel) {
  EXPECT_EQ(err.rfind("cpu runtime: kernel " + kernel, 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
}

// The rest of the probe's "skip: " line, if it printed one.
std::string skip_reason(const std::string& out) {
  const size_t at = out.rfind("skip: ");
  if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) return "";
  return out.substr(at + 6, out.find('\n', at) - at - 6);
}

TEST(RuntimePlatform, ForkedChildrenExitCleanlyAndGetARuntimeOfTheirOwn) {
  for (const char* workers : {"4", ""}) {
    SCOPED_TRACE(std::string("workers '") + workers + "'");
    const harness::RunResult r = probe("forked_children", workers, kForkEnv);
    EXPECT_EQ(r.out,
              "cudaMalloc 0\nlaunch 0\n"
              "child without runtime calls exited 0\nchild with runtime calls exited 0\n"
              "result right\nlaunch 0\nresult right\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exited_cleanly(r)) << r.describe();
  }
}

// The probe first makes sure that no thread can be created, then launches.
void expect_launch_without_new_threads(const std::string& mode, const std::string& preparation) {
  for (const char* workers : {"4", ""}) {
    SCOPED_TRACE(std::string("workers '") + workers + "'");
    const harness::RunResult r = probe(mode, workers);
    if (const std::string why = skip_reason(r.out); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(r.out, "cudaMalloc 0\n" + preparation +
                         "no thread can be created\nlaunch 0\ncudaMemcpy 0\nresult right\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exited_cleanly(r)) << r.describe();
  }
}

TEST(RuntimePlatform, ALaunchRunsWhenTheAddressSpaceHasNoRoomForAWorker) {
  expect_launch_without_new_threads("limited_address_space", "");
}

// The allocation that fails is the one that found no mapping left.
TEST(RuntimePlatform, ALaunchRunsWhenAllocationsHaveUsedUpTheMappings) {
  expect_launch_without_new_threads("exhausted_mappings", "cudaMalloc 2\n");
}

// The output with the status of every call made during exit shown as S.
std::string exit_statuses_hidden(std::string out) {
  const std::string mark = " at exit ";
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) {
    at += mark.size();
    out.replace(at, out.find('\n', at) - at, "S");
  }
  return out;
}

// Any status will do for a call made during exit, one that says the runtime is going away
// included; but the call must return, and a copy that succeeds must give the right result.
TEST(RuntimePlatform, CallsMadeWhileTheProcessExitsReturnAndCorruptNothing) {
  const std::string start = "cudaMalloc 0\nlaunch 0\n";
  const std::string launched = start + "launch at exit S\ncudaMemcpy at exit S\n";
  struct Case {
    const char* mode;
    std::vector<std::string> outs;  // each one will do
  };
  const Case cases[] = {
      {"free_in_destructor", {start + "cudaFree at exit S\n"}},
      {"launch_in_destructor", {launched + "result right\n", launched + "nothing copied\n"}},
      {"return_while_launching", {start + "main returns\n"}},
  };
  for (const Case& c : cases) {
    for (const char* workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(c.mode) + ", workers '" + workers + "'");
      const harness::RunResult r = probe(c.mode, workers);
      const std::string out = exit_statuses_hidden(r.out);
      EXPECT_NE(std::find(c.outs.begin(), c.outs.end(), out), c.outs.end()) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(exited_cleanly(r)) << r.describe();
    }
  }
}

// After launches have run on every worker, a signal of those that kernel code may raise, which
// the program raises or sends itself, or which its own code causes, still ends it, as it would
// without the runtime.
TEST(RuntimePlatform, ASignalThatNoKernelCausedTakesItsDefaultAction) {
  struct Case {
    const char* mode;
    int signal;
  };
  const Case cases[] = {{"raise_segv", SIGSEGV},   {"kill_bus", SIGBUS},    {"raise_fpe", SIGFPE},
                        {"kill_ill", SIGILL},      {"raise_trap", SIGTRAP}, {"call_abort", SIGABRT},
#if !defined(__aarch64__)
                        // ARM64 divides by zero without a trap (the test after this one).
                        {"divide_by_zero", SIGFPE},
#endif
  };
  for (const Case& c : cases) {
    for (const char* workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(c.mode) + ", workers '" + workers + "'");
      const harness::RunResult r = probe(c.mode, workers);
      EXPECT_EQ(r.out, "cudaMalloc 0\nlaunch 0\n");
      if (kSanitizerHandlesDeadlySignals) {
        EXPECT_FALSE(exited_cleanly(r)) << r.describe();
      } else {
        EXPECT_EQ(r.term_signal, c.signal) << r.describe();
        EXPECT_EQ(r.err, "");
      }
    }
  }
}

#if defined(__aarch64__)
// ARM64's integer division gives 0 for a zero divisor where x86-64 raises SIGFPE: the host code
// goes on, and the runtime has nothing to report.
TEST(RuntimePlatform, AHostIntegerDivisionByZeroGivesZeroOnArm64) {
  for (const char* workers : kWorkerCounts) {
    SCOPED_TRACE(std::string("workers '") + workers + "'");
    const harness::RunResult r = probe("divide_by_zero", workers);
    EXPECT_EQ(r.out, "cudaMalloc 0\nlaunch 0\n0\nwent on\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exited_cleanly(r)) << r.describe();
  }
}
#endif

TEST(RuntimePlatform, TheProgramsHandlerRunsForEverySignalAndKernelFaultsAreStillCaught) {
  for (const char* workers : kWorkerCounts) {
    SCOPED_TRACE(std::string("workers '") + workers + "'");
    const harness::RunResult r = probe("handler_then_fault", workers);
    EXPECT_EQ(r.out, "cudaMalloc 0\nlaunch 0\nhandler ran 2 times\nlaunch 0\ncudaMemcpy " +
                         std::to_string(cudaErrorIllegalAddress) + "\n");
    expect_one_fault_report(r.err, "set_to");
    EXPECT_TRUE(exited_cleanly(r)) << r.describe();
  }
}

// One kernel thread on the calling thread, and a grid with a part for every worker; frames a
// little past the thread's stack, far past it and of a gigabyte.
TEST(RuntimePlatform, AKernelThatOverflowsItsStackFaultsAndTheProcessGoesOn) {
  const std::string illegal = std::to_string(cudaErrorIllegalAddress);
  const std::string report =
      "cpu runtime: kernel overflow_stack<Bytes>, block (0, 0, 0) thread (0, 0, 0): write to "
      "<address>, past the end of its thread's stack (the kernel overflowed its stack); the launch "
      "was aborted\n";
  for (const char* size : {"slightly", "far", "huge"}) {
    for (const char* threads : {"one_thread", "every_worker"}) {
      const std::string mode = std::string("overflow_") + size + "_" + threads;
      for (const char* workers : kWorkerCounts) {
        SCOPED_TRACE(mode + ", workers '" + workers + "'");
        const harness::RunResult r = probe(mode, workers);
        EXPECT_EQ(r.out, "cudaMalloc 0\nlaunch 0\ncudaMemcpy " + illegal +
                             "\ncudaDeviceSynchronize " + illegal + "\nwent on\n");
        EXPECT_TRUE(matches_pattern(r.err, report)) << r.err;
        EXPECT_TRUE(exited_cleanly(r)) << r.describe();
      }
    }
  }
}

}  // namespace
