// Preloaded into a display loop (LD_PRELOAD) to measure it without changing it: counts the
// passes through the loop's key wait, and after a warm-up and a measured period answers Esc, so
// that the loop ends through its own path. The record of the measured period goes to the file
// named by BENCH_LOOP_RECORD:
//   passes=<n> wall_s=<s> cpu_s=<s> server_cpu_s=<s>
// cpu_s is the process's user and system time over the same period (every thread's), and
// server_cpu_s that of the process BENCH_LOOP_SERVER_PID names (the X server), or -1 without one.
//
// Settings: BENCH_LOOP_RECORD (required), BENCH_LOOP_WARMUP and BENCH_LOOP_SECONDS (seconds,
// from the first key wait and from the end of the warm-up; defaults 1 and 5).
//
// Only cvWaitKey is replaced: the library's cv::waitKey calls it through its own PLT, so both
// kinds of loop arrive here, once per pass.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

constexpr int kEsc = 27;

double seconds_setting(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (*end != '\0' || !(value >= 0)) {
    std::fprintf(stderr, "key wait counter: %s=%s is not a number of seconds\n", name, text);
    std::exit(2);
  }
  return value;
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double own_processor_time() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User and system time of another process from /proc/<pid>/stat, or -1 when it cannot be read.
double process_processor_time(const std::string& pid) {
  std::FILE* file = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
  if (!file) return -1;
  unsigned long user = 0;
  unsigned long system = 0;
  // Fields 14 and 15; the command name in field 2 is in parentheses and may hold spaces.
  const int read = std::fscanf(
      file, "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system);
  std::fclose(file);
  if (read != 2) return -1;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Sample {
  double wall;
  double cpu;
  double server_cpu;
};

enum class Phase { kUnset, kWarmingUp, kMeasuring, kDone };

// The display loops run their key wait on one thread, so plain state serves.
struct Counter {
  Phase phase = Phase::kUnset;
  double warmup_ends = 0;
  double measurement = 0;
  long passes = 0;
  Sample start{};
  std::string server;
};

Counter counter;

Sample sample() {
  return {now(), own_processor_time(),
          counter.server.empty() ? -1 : process_processor_time(counter.server)};
}

void write_record(long passes, const Sample& start, const Sample& end) {
  const char* path = std::getenv("BENCH_LOOP_RECORD");
  std::FILE* file = path ? std::fopen(path, "w") : nullptr;
  if (!file) {
    std::fprintf(stderr, "key wait counter: cannot write the record to '%s'\n",
                 path ? path : "(BENCH_LOOP_RECORD is not set)");
    return;
  }
  const double server =
      start.server_cpu < 0 || end.server_cpu < 0 ? -1 : end.server_cpu - start.server_cpu;
  std::fprintf(file, "passes=%ld wall_s=%.6f cpu_s=%.6f server_cpu_s=%.6f\n", passes,
               end.wall - start.wall, end.cpu - start.cpu, server);
  std::fclose(file);
}

using KeyWait = int (*)(int);

KeyWait real_key_wait() {
  static const KeyWait real = reinterpret_cast<KeyWait>(dlsym(RTLD_NEXT, "cvWaitKey"));
  if (!real) {
    std::fprintf(stderr, "key wait counter: no cvWaitKey after this library\n");
    std::exit(2);
  }
  return real;
}

}  // namespace

// Every pass is counted where its key wait returns, so the measured period runs from the end of
// one key wait to the end of another and holds whole passes.
extern "C" int cvWaitKey(int delay) {
  if (counter.phase == Phase::kDone) return kEsc;
  if (counter.phase == Phase::kUnset) {
    if (const char* server = std::getenv("BENCH_LOOP_SERVER_PID")) counter.server = server;
    counter.measurement = seconds_setting("BENCH_LOOP_SECONDS", 5);
    counter.warmup_ends = now() + seconds_setting("BENCH_LOOP_WARMUP", 1);
    counter.phase = Phase::kWarmingUp;
  }
  const int key = real_key_wait()(delay);
  if (counter.phase == Phase::kWarmingUp) {
    if (now() >= counter.warmup_ends) {
      counter.start = sample();
      counter.phase = Phase::kMeasuring;
    }
    return key;
  }
  ++counter.passes;
  // Only the clock on every pass: the full sample reads a file, which would add to the cost.
  if (now() - counter.start.wall < counter.measurement) return key;
  write_record(counter.passes, counter.start, sample());
  counter.phase = Phase::kDone;
  return kEsc;
}
