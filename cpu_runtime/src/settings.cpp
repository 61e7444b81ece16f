/*
 * Turns the CPU_RUNTIME_* environment variables into one Settings object. The first call of
 * settings() runs read_environment(), which passes each variable that is set to its parser and
 * works out a value for those that are not. A parser returns false and fills in *error when it
 * refuses a text, and read_environment() then ends the process through malformed(). The
 * comma-separated variables, for fault injection and for checking, share each_rule(), while thread
 * counts, timeouts and the :K of a fail rule share parse_count().
 */
#include "settings.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

// Defined, weak, by every kernel source of a program built to be checked (cpu_runtime/launch.h);
// null where none is.
extern "C" __attribute__((weak)) const bool cpu_runtime_checked_program;

namespace cpu_runtime::detail {
namespace {

// A row's position is its Call's value: injectable() indexes the table by it, so a new call needs
// its row at the matching place. The names are both what parse_rule() accepts and what the usage
// text lists.
constexpr InjectableCall kInjectable[] = {
    {Call::kMalloc, "cudaMalloc", cudaErrorMemoryAllocation},
    {Call::kMemcpy, "cudaMemcpy", cudaErrorInvalidValue},
    {Call::kFree, "cudaFree", cudaErrorInvalidValue},
    {Call::kSetDevice, "cudaSetDevice", cudaErrorInvalidValue},
    {Call::kLaunch, "launch", cudaErrorInvalidConfiguration},
    {Call::kKernel, "kernel", cudaErrorLaunchFailure},
};

constexpr bool in_call_order() {
  for (size_t c = 0; c < std::size(kInjectable); ++c) {
    if (kInjectable[c].call != static_cast<Call>(c)) return false;
  }
  // The loop finds rows out of place; the size finds a row left out at the end, which the loop
  // would pass.
  return std::size(kInjectable) == static_cast<size_t>(Call::kCount);
}
static_assert(in_call_order(), "one row per call, in the order of Call");

// "device, or cudaMalloc, cudaMemcpy, ... or kernel followed by :K ...", from the table.
std::string fail_rule_usage() {
  std::string names;
  for (size_t c = 0; c < std::size(kInjectable); ++c) {
    const bool last = c + 1 == std::size(kInjectable);
    // Gives "cudaMalloc, cudaMemcpy, cudaFree, cudaSetDevice, launch or kernel".
    names += (c == 0 ? "" : last ? " or " : ", ") + std::string(kInjectable[c].name);
  }
  return "device, or " + names + " followed by :K with K a whole number from 1";
}

// A whole decimal number from 1 to max, digits only.
bool parse_count(const std::string& text, uint64_t max, uint64_t* value) {
  // Nineteen digits are at most 9999999999999999999, below 2^64, so the sum below cannot wrap
  // around. Leading zeros count towards the length: "007" is 7.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < 1 || v > max) return false;
  *value = v;
  return true;
}

// "cudaMalloc:3" appends 3 to the list at kMalloc's index. Rules add up:
// "cudaMalloc:3,cudaMalloc:5" fails both calls, and numbers stay in the order given, repeats
// included.
bool parse_rule(const std::string& rule, FailRules* rules) {
  if (rule == "device") {
    rules->no_device = true;
    return true;
  }
  const size_t colon = rule.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = rule.substr(0, colon);
  uint64_t k = 0;
  // Splitting at the first colon leaves "" of "launch:" and "1:2" of "launch:1:2", and
  // parse_count() refuses both.
  if (!parse_count(rule.substr(colon + 1), UINT64_MAX / 10, &k)) return false;
  for (const InjectableCall& c : kInjectable) {
    if (name == c.name) {
      rules->nth[static_cast<size_t>(c.call)].push_back(k);
      return true;
    }
  }
  return false;
}

// Calls parse(rule) for each comma-separated rule of a non-empty text; stops at the first that
// it refuses.
template <typename Parse>
bool each_rule(const std::string& text, Parse parse) {
  // An empty text has no rules and succeeds, but a stray comma makes an empty rule: "device,"
  // calls parse("device"), then parse(""), which both callers' parsers refuse.
  for (size_t start = 0; !text.empty();) {
    const size_t end = text.find(',', start);
    if (!parse(text.substr(start, end - start))) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// Returns false so that a parser can write `accepted || malformed_rule(...)` and have the message
// filled in only on refusal.
bool malformed_rule(const std::string& rule, const char* expected, std::string* error) {
  *error = "malformed rule '" + rule + "' (expected " + expected + ")";
  return false;
}

// The processors this process may run on, from its affinity mask.
unsigned available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  // Reached when the mask cannot be read, as on a machine with more processors than cpu_set_t
  // holds; 0 here means unknown.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Ends the process at once: exit() would run the program's destructors and exit handlers, which
// may call the runtime, whose settings are still being read.
[[noreturn]] void malformed(const char* variable, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", variable, why.c_str());
  // _exit() does not flush stdio, so output the program has buffered so far would be lost without
  // this.
  std::fflush(nullptr);
  _exit(EXIT_FAILURE);
}

// A program built to be checked checks everything unless CPU_RUNTIME_CHECK says otherwise, and
// says so once, since it then fails where it would have passed.
CheckRules check_by_default() {
  // Tests the symbol's address, not its value: where no kernel source defines it, reading it would
  // dereference null.
  if (&cpu_runtime_checked_program == nullptr) return {};
  std::fputs(
      "cpu runtime check: on for races and uninitialized memory, as this program was built "
      "to be checked (CPU_RUNTIME_CHECK=off turns it off)\n",
      stderr);
  return {true, true};
}

Settings read_environment() {
  Settings s;
  std::string error;
  if (const char* threads = std::getenv("CPU_RUNTIME_THREADS"); threads && *threads) {
    if (!parse_thread_count(threads, &s.threads, &error)) malformed("CPU_RUNTIME_THREADS", error);
  } else {
    s.threads = available_processors();
  }
  // Unlike the other variables, an empty value is parsed too, and gives no rules.
  if (const char* fail = std::getenv("CPU_RUNTIME_FAIL")) {
    if (!parse_fail_rules(fail, &s.fail, &error)) malformed("CPU_RUNTIME_FAIL", error);
  }
  if (const char* check = std::getenv("CPU_RUNTIME_CHECK"); check && *check) {
    if (!parse_check_rules(check, &s.check, &error)) malformed("CPU_RUNTIME_CHECK", error);
  } else {
    s.check = check_by_default();
  }
  if (const char* timeout = std::getenv("CPU_RUNTIME_TIMEOUT"); timeout && *timeout) {
    if (!parse_timeout(timeout, &s.timeout_seconds, &error))
      malformed("CPU_RUNTIME_TIMEOUT", error);
  }
  // Set before the variable is looked at, so that it stands when CPU_RUNTIME_ISA is unset or
  // empty.
  s.isa = best_isa();
  if (const char* isa = std::getenv("CPU_RUNTIME_ISA"); isa && *isa) {
    if (!parse_isa(isa, &s.isa, &error)) malformed("CPU_RUNTIME_ISA", error);
  }
  return s;
}

}  // namespace

const InjectableCall& injectable(Call call) { return kInjectable[static_cast<size_t>(call)]; }

// Parses into a local copy, so a refused text leaves *rules as it was, even if its first rules
// were good; an accepted one replaces the earlier rules rather than adding to them.
bool parse_fail_rules(const std::string& text, FailRules* rules, std::string* error) {
  FailRules parsed;
  const bool ok = each_rule(text, [&](const std::string& rule) {
    return parse_rule(rule, &parsed) || malformed_rule(rule, fail_rule_usage().c_str(), error);
  });
  if (ok) *rules = parsed;
  return ok;
}

bool parse_check_rules(const std::string& text, CheckRules* rules, std::string* error) {
  CheckRules parsed;
  // "off" is compared with the whole text, so "off,races" is refused at its first rule.
  const bool ok = text == "off" || each_rule(text, [&](const std::string& rule) {
                    const bool all = rule == "all";
                    parsed.races = parsed.races || all || rule == "races";
                    parsed.uninitialized = parsed.uninitialized || all || rule == "uninitialized";
                    return all || rule == "races" || rule == "uninitialized" ||
                           malformed_rule(rule, "races, uninitialized or all, or off alone", error);
                  });
  if (ok) *rules = parsed;
  return ok;
}

bool parse_thread_count(const std::string& text, unsigned* threads, std::string* error) {
  uint64_t n = 0;
  // The upper bound also keeps the cast to unsigned below from losing digits.
  if (!parse_count(text, 1024, &n)) {
    *error = "'" + text + "' is not a whole number of worker threads from 1 to 1024";
    return false;
  }
  *threads = static_cast<unsigned>(n);
  return true;
}

bool parse_timeout(const std::string& text, unsigned* seconds, std::string* error) {
  uint64_t n = 0;
  if (!parse_count(text, 86400, &n)) {
    *error = "'" + text + "' is not a whole number of seconds from 1 to 86400";
    return false;
  }
  *seconds = static_cast<unsigned>(n);
  return true;
}

MadeOnce<const Settings>& settings_once() {
  static MadeOnce<const Settings> once;  // constant-initialised: no guard of its own
  return once;
}

const Settings& settings() {
  return settings_once().get([] { return new Settings(read_environment()); });
}

}  // namespace cpu_runtime::detail
