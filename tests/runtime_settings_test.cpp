// The runtime's settings as a whole process sees them: each fault-injection rule, and malformed
// settings refused at the first runtime call. The checking mode's rules are in
// runtime_check_test.cpp.
#include <cuda_runtime.h>

#include <string>
#include <vector>

#include "process.h"
#include "program_output.h"

namespace {

// An empty mode becomes an empty argument list rather than one empty argument; the probe treats
// both alike, since it uses "" when argv[1] is missing. Each call starts a new process, which the
// tests need because the runtime reads its settings at the first call and the rules count calls
// from the start of the process.
harness::RunResult probe(const harness::Env& env, const std::string& mode = "") {
  harness::Process p(program_test::program("runtime_probe"),
                     mode.empty() ? std::vector<std::string>{} : std::vector<std::string>{mode},
                     ".", env);
  return p.wait(harness::kTimeout);
}

// The probe's transcript (see runtime_probe.cpp): the 14 statuses in call order, and after each
// of the two copies back how many launches reached the first and the last element.
std::string transcript(const std::vector<int>& statuses, const std::string& ran1,
                       const std::string& ran2) {
  // These 16 lines mirror the calls in the probe's main, in order, so a call added or moved there
  // needs the same change here and in every status list below.
  const std::vector<std::string> lines = {
      "cudaSetDevice",    "cudaMalloc",       "cudaMalloc",  "cudaMemcpy", "launch",
      "cudaGetLastError", "cudaMemcpy",       "ran " + ran1, "launch",     "cudaMemcpy",
      "ran " + ran2,      "cudaGetLastError", "cudaFree",    "cudaFree",   "cudaDeviceSynchronize",
      "cudaGetLastError"};
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
  // used in a function that returns a string. A list that is too short then throws from at(); one
  // that is too long is caught only by this check.
  EXPECT_EQ(statuses.size(), 14u);
  std::string text;
  size_t k = 0;
  for (const std::string& line : lines) {
    // rfind with position 0 is a prefix test. A "ran" line takes no status, so k stands still
    // there: after the first copy back has used statuses[6], the "ran" line is added as it is and
    // the second launch takes statuses[7].
    text += line.rfind("ran ", 0) == 0 ? line : line + " " + std::to_string(statuses.at(k++));
    text += "\n";
  }
  return text;
}

TEST(RuntimeSettings, EachFailureRuleFailsExactlyTheCallItNames) {
  const int ok = cudaSuccess;
  const int value = cudaErrorInvalidValue;
  const int alloc = cudaErrorMemoryAllocation;
  const int config = cudaErrorInvalidConfiguration;
  const int fault = cudaErrorLaunchFailure;
  const int none = cudaErrorNoDevice;
  struct Case {
    const char* rules;
    std::string want;
  };
  // The number in a rule counts calls of that one function from 1. For cudaMemcpy:2 the upload is
  // call 1, so the first copy back fails and host keeps its zeros ("0 0"), while both launches
  // still ran and the next copy gives "2 2". The failure shows up once more, at the next
  // cudaGetLastError, which clears it. With cudaMalloc:2 only b is missing, which no kernel uses,
  // so the counts stay right. With kernel:2 the second copy fails and host keeps the "1 1" of the
  // first.
  const Case cases[] = {
      {"", transcript({ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok}, "1 1", "2 2")},
      {"device", transcript(std::vector<int>(14, none), "0 0", "0 0")},
      {"cudaSetDevice:1",
       transcript({value, ok, ok, ok, ok, value, ok, ok, ok, ok, ok, ok, ok, ok}, "1 1", "2 2")},
      {"cudaMalloc:2",
       transcript({ok, ok, alloc, ok, ok, alloc, ok, ok, ok, ok, ok, ok, ok, ok}, "1 1", "2 2")},
      {"cudaMemcpy:2",
       transcript({ok, ok, ok, ok, ok, ok, value, ok, ok, value, ok, ok, ok, ok}, "0 0", "2 2")},
      {"cudaFree:2",
       transcript({ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, value, ok, value}, "1 1", "2 2")},
      {"launch:2",
       transcript({ok, ok, ok, ok, ok, ok, ok, config, ok, config, ok, ok, ok, ok}, "1 1", "1 1")},
      {"launch:1,cudaFree:1",
       transcript({ok, ok, ok, ok, config, config, ok, ok, ok, ok, value, ok, ok, value}, "0 0",
                  "1 1")},
      // A fault is not seen until a call waits for the device; from then on every call
      // returns it.
      {"kernel:1",
       transcript({ok, ok, ok, ok, ok, ok, fault, fault, fault, fault, fault, fault, fault, fault},
                  "0 0", "0 0")},
      {"kernel:2",
       transcript({ok, ok, ok, ok, ok, ok, ok, ok, fault, fault, fault, fault, fault, fault}, "1 1",
                  "1 1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    const harness::RunResult r = probe({{"CPU_RUNTIME_FAIL", c.rules}});
    EXPECT_EQ(r.out, c.want);
    // An injected failure is reported by status alone, with nothing on stderr. The exit code stays
    // 0 because the probe's main returns 0 whatever its calls returned.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
  }
}

TEST(RuntimeSettings, MalformedSettingsEndTheProcessWithAClearMessage) {
  // Both usage texts begin with the quote that closes the rule's name, so each case below ends its
  // string with the bare rule. For an empty rule that gives '' in the message.
  const std::string fail_usage =
      "' (expected device, or cudaMalloc, cudaMemcpy, cudaFree, cudaSetDevice, launch or kernel "
      "followed by :K with K a whole number from 1)\n";
  struct Case {
    const char* variable;
    const char* value;
    std::string err;
  };
  const std::string check_usage = "' (expected races, uninitialized or all, or off alone)\n";
  // The value is split at commas and the message quotes only the rule that was refused:
  // "off,races" names off, which must stand alone, and "races," names the empty piece after the
  // comma. One bad piece refuses the whole value even when a good rule comes first. Names must
  // match in case, and the 20-digit count is more than 64 bits can hold. The numeric settings are
  // tried just outside their ranges, such as 0 and 1025 for 1 to 1024.
  const Case cases[] = {
      {"CPU_RUNTIME_CHECK", "bogus", "CPU_RUNTIME_CHECK: malformed rule 'bogus" + check_usage},
      {"CPU_RUNTIME_CHECK", "Races", "CPU_RUNTIME_CHECK: malformed rule 'Races" + check_usage},
      {"CPU_RUNTIME_CHECK", "off,races", "CPU_RUNTIME_CHECK: malformed rule 'off" + check_usage},
      {"CPU_RUNTIME_CHECK", "races,", "CPU_RUNTIME_CHECK: malformed rule '" + check_usage},
      {"CPU_RUNTIME_CHECK", "all,,races", "CPU_RUNTIME_CHECK: malformed rule '" + check_usage},
      {"CPU_RUNTIME_CHECK", "races uninitialized",
       "CPU_RUNTIME_CHECK: malformed rule 'races uninitialized" + check_usage},
      {"CPU_RUNTIME_FAIL", "bogus", "CPU_RUNTIME_FAIL: malformed rule 'bogus" + fail_usage},
      {"CPU_RUNTIME_FAIL", "cudaMalloc",
       "CPU_RUNTIME_FAIL: malformed rule 'cudaMalloc" + fail_usage},
      {"CPU_RUNTIME_FAIL", "cudaMalloc:0",
       "CPU_RUNTIME_FAIL: malformed rule 'cudaMalloc:0" + fail_usage},
      {"CPU_RUNTIME_FAIL", "cudaMemcpy:-1",
       "CPU_RUNTIME_FAIL: malformed rule 'cudaMemcpy:-1" + fail_usage},
      {"CPU_RUNTIME_FAIL", "kernel:1x", "CPU_RUNTIME_FAIL: malformed rule 'kernel:1x" + fail_usage},
      {"CPU_RUNTIME_FAIL", "Kernel:1", "CPU_RUNTIME_FAIL: malformed rule 'Kernel:1" + fail_usage},
      {"CPU_RUNTIME_FAIL", "kernel:1,", "CPU_RUNTIME_FAIL: malformed rule '" + fail_usage},
      {"CPU_RUNTIME_FAIL", "device,,launch:2", "CPU_RUNTIME_FAIL: malformed rule '" + fail_usage},
      {"CPU_RUNTIME_FAIL", "kernel:99999999999999999999",
       "CPU_RUNTIME_FAIL: malformed rule 'kernel:99999999999999999999" + fail_usage},
      {"CPU_RUNTIME_THREADS", "0",
       "CPU_RUNTIME_THREADS: '0' is not a whole number of worker threads from 1 to 1024\n"},
      {"CPU_RUNTIME_THREADS", "four",
       "CPU_RUNTIME_THREADS: 'four' is not a whole number of worker threads from 1 to 1024\n"},
      {"CPU_RUNTIME_THREADS", "1025",
       "CPU_RUNTIME_THREADS: '1025' is not a whole number of worker threads from 1 to 1024\n"},
      {"CPU_RUNTIME_TIMEOUT", "0",
       "CPU_RUNTIME_TIMEOUT: '0' is not a whole number of seconds from 1 to 86400\n"},
      {"CPU_RUNTIME_TIMEOUT", "2.5",
       "CPU_RUNTIME_TIMEOUT: '2.5' is not a whole number of seconds from 1 to 86400\n"},
      {"CPU_RUNTIME_TIMEOUT", "86401",
       "CPU_RUNTIME_TIMEOUT: '86401' is not a whole number of seconds from 1 to 86400\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    const harness::RunResult r = probe({{c.variable, c.value}});
    // Empty output shows that not even the first call, cudaSetDevice, came back to print its
    // status.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
  }
}

// The first call reads the settings before it takes any lock, and a malformed one ends the
// process there, running no destructor: a global object's destructor that calls the runtime
// would wait for a lock that the first call held, or, after a first call of cudaPeekAtLastError,
// reach the settings again while they are being read.
TEST(RuntimeSettings, AMalformedSettingEndsTheProcessAtOnceWhateverItsFirstCallAndDestructors) {
  struct Case {
    const char* variable;
    const char* value;
    std::string err;
  };
  // The first case is used again after the loops, for main_first, so its place in the array
  // matters.
  const Case cases[] = {
      {"CPU_RUNTIME_THREADS", "abc",
       "CPU_RUNTIME_THREADS: 'abc' is not a whole number of worker threads from 1 to 1024\n"},
      {"CPU_RUNTIME_FAIL", "kernel",
       "CPU_RUNTIME_FAIL: malformed rule 'kernel' (expected device, or cudaMalloc, cudaMemcpy, "
       "cudaFree, cudaSetDevice, launch or kernel followed by :K with K a whole number from 1)\n"},
      {"CPU_RUNTIME_ISA", "avx2",
       "CPU_RUNTIME_ISA: 'avx2' is not an instruction-set level (expected baseline, x86-64-v3 or "
       "x86-64-v4)\n"},
  };
  for (const char* mode : {"peek_first", "free_at_exit"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + ", " + c.variable + "=" + c.value);
      const harness::RunResult r = probe({{c.variable, c.value}}, mode);
      // In both modes the destructor is armed before the first call, so if it ran it would add a
      // "cudaFree at exit" line here.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    }
  }
  // The program's __device__ variable registered itself before main without reading them.
  const harness::RunResult main_first = probe({{cases[0].variable, cases[0].value}}, "main_first");
  // The probe does not flush this line itself, so the check also expects text that stdio may still
  // hold to come out when the process is ended.
  EXPECT_EQ(main_first.out, "main\n");
  EXPECT_EQ(main_first.err, cases[0].err);
  EXPECT_TRUE(main_first.exited && main_first.exit_code == 1) << main_first.describe();
  // The plain run serves as the reference, so the two checks below spell out only the lines that
  // each mode adds: the peek before the first call, and the destructor's line last, after main has
  // returned.
  const std::string normal = probe({}).out;
  const harness::RunResult peek = probe({}, "peek_first");
  EXPECT_EQ(peek.out, "cudaPeekAtLastError 0\n" + normal + "cudaFree at exit 0\n");
  const harness::RunResult destructor = probe({}, "free_at_exit");
  EXPECT_EQ(destructor.out, normal + "cudaFree at exit 0\n");
  for (const harness::RunResult* r : {&peek, &destructor}) {
    EXPECT_EQ(r->err, "");
    EXPECT_TRUE(r->exited && r->exit_code == 0) << r->describe();
  }
}

// Every level the processor supports runs the probe as the default does; one it lacks is
// refused with the levels it has.
TEST(RuntimeSettings, InstructionSetLevelsAreRunWhereSupportedAndRefusedElsewhere) {
  const std::string normal = probe({}).out;
  // The list has to be complete before the next loop, because a refusal names every supported
  // level, in the order of the enumeration and joined by ", ". The test asks about its own
  // processor, which is the one the probe runs on too.
  std::string supported;
  for (int k = 0; k < cpu_runtime::kIsaCount; ++k) {
    const auto level = static_cast<cpu_runtime::Isa>(k);
    if (!cpu_runtime::isa_supported(level)) continue;
    supported += (supported.empty() ? "" : ", ") + std::string(cpu_runtime::isa_name(level));
  }
  for (int k = 0; k < cpu_runtime::kIsaCount; ++k) {
    const auto level = static_cast<cpu_runtime::Isa>(k);
    const std::string name = cpu_runtime::isa_name(level);
    SCOPED_TRACE(name);
    const harness::RunResult r = probe({{"CPU_RUNTIME_ISA", name}});
    if (cpu_runtime::isa_supported(level)) {
      // Comparing with the default run means that a level may change neither a status nor a count.
      EXPECT_EQ(r.out, normal);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
    } else {
      // An unsupported level ends the process at the first call; the runtime does not fall back to
      // a lower one.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "CPU_RUNTIME_ISA: this processor does not support " + name +
                           " (it supports " + supported + ")\n");
      EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    }
  }
  // Near misses: a processor feature, a wrong capital, a level that is not offered and a trailing
  // space. Names must match exactly, and the message lists the three accepted names whatever the
  // processor supports.
  for (const char* value : {"avx2", "x86-64-V3", "x86-64-v2", "baseline "}) {
    SCOPED_TRACE(value);
    const harness::RunResult r = probe({{"CPU_RUNTIME_ISA", value}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "CPU_RUNTIME_ISA: '" + std::string(value) +
                         "' is not an instruction-set level (expected baseline, x86-64-v3 or "
                         "x86-64-v4)\n");
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
  }
}

}  // namespace
