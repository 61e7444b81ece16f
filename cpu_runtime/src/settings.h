// The runtime's settings, read once from the environment.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu_runtime/isa.h"
#include "made_once.h"

namespace cpu_runtime::detail {

// The calls that fault injection can fail, in the order of its table.
enum class Call { kMalloc, kMemcpy, kFree, kSetDevice, kLaunch, kKernel, kCount };

// Fault injection's table: a call, its name in CPU_RUNTIME_FAIL, and the status that failing it
// gives, the one the call would really return (kernel: the kernel's fault while it runs).
struct InjectableCall {
  Call call;
  const char* name;
  cudaError_t status;
};
const InjectableCall& injectable(Call call);

struct FailRules {
  bool no_device = false;
  // For each call, the 1-based numbers of the calls to fail.
  std::array<std::vector<uint64_t>, static_cast<size_t>(Call::kCount)> nth;
};

// What the checking mode looks for.
struct CheckRules {
  bool races = false;          // results that depend on the order the threads run in
  bool uninitialized = false;  // results and copies back that depend on bytes never written
  bool any() const { return races || uninitialized; }
};

struct Settings {
  unsigned threads = 1;
  FailRules fail;
  Isa isa = Isa::kBaseline;
  CheckRules check;
  unsigned timeout_seconds = 10;  // how long a kernel thread may poll before it is reported
};

// Parse the value of CPU_RUNTIME_FAIL. On a malformed value returns false and says why in *error.
bool parse_fail_rules(const std::string& text, FailRules* rules, std::string* error);

// Parse the value of CPU_RUNTIME_CHECK: races, uninitialized or all, separated by commas, or off.
bool parse_check_rules(const std::string& text, CheckRules* rules, std::string* error);

// Parse the value of CPU_RUNTIME_THREADS: a whole number from 1 to 1024.
bool parse_thread_count(const std::string& text, unsigned* threads, std::string* error);

// Parse the value of CPU_RUNTIME_TIMEOUT: a whole number of seconds from 1 to 86400.
bool parse_timeout(const std::string& text, unsigned* seconds, std::string* error);

// Parse the value of CPU_RUNTIME_ISA: a level's name, which the processor must support.
bool parse_isa(const std::string& text, Isa* level, std::string* error);

// The best level this processor supports.
Isa best_isa();

// The settings of this process. The first call, made before any lock of the runtime is taken,
// reads the environment; a malformed value is reported on standard error and ends the process
// with status 1 at once, with no destructor or exit handler run. Never destroyed, so that calls
// made while the process exits still find them.
const Settings& settings();
// Their reading, which a fork waits for (device.cpp).
MadeOnce<const Settings>& settings_once();

}  // namespace cpu_runtime::detail
