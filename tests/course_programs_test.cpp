// The programs of a first course under tests/course/, run as their user runs them: the exact
// lines they print, with the machine's own figures where the machine decides them.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "program_output.h"
#include "text_pattern.h"

namespace {

std::string processor_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "processor";
}

// Each line of `text` against its pattern: "<n>" stands for a whole number, the rest is exact.
void expect_lines(const std::string& text, const std::vector<std::string>& patterns) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), patterns.size()) << text;
  for (size_t k = 0; k < lines.size(); ++k) {
    EXPECT_TRUE(matches_pattern(lines[k], patterns[k])) << lines[k] << "\n" << patterns[k];
  }
}

// The device query at 1 and 3 workers: the name, the multiprocessors and the limits are the
// runtime's, and a block of the largest size runs while one thread more is refused.
TEST(CoursePrograms, DeviceQueryPrintsTheRuntimesDevice) {
  const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  for (int workers : {1, 3}) {
    const harness::RunResult r = harness::run(program_test::program("course_device_query"), ".",
                                              {{"CPU_RUNTIME_THREADS", std::to_string(workers)}});
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe();
    EXPECT_EQ(r.err, "");
    const std::string w = std::to_string(workers);
    expect_lines(
        r.out,
        {
            "Driver version 13.0, runtime version 13.0, 1 device(s)",
            "Device 0: cpu runtime: " + processor_model() + " (" + w +
                (workers == 1 ? " worker)" : " workers)"),
            "  Compute capability:           7.5",
            "  Global memory:                <n> MiB",
            "  Multiprocessors:              " + w,
            "  Clock rate:                   <n> MHz",
            "  L2 cache:                     " + std::to_string(l2 > 0 ? l2 >> 10 : 0) + " KiB",
            "  Shared memory per block:      49152 bytes",
            "  Shared memory per SM:         49152 bytes",
            "  Constant memory:              65536 bytes",
            "  Registers per block:          65536",
            "  Warp size:                    32",
            "  Max threads per block:        1024",
            "  Max threads per SM:           1024",
            "  Max block dimensions:         1024 x 1024 x 64",
            "  Max grid dimensions:          2147483647 x 65535 x 65535",
            "  Concurrent kernels:           no",
            "  Copy engines:                 0",
            "  Unified addressing:           yes",
            "  Managed memory:               yes",
            "  Integrated:                   yes",
            "  Free memory:                  <n> of <n> MiB",
            "Block of 1024 threads: cudaSuccess, 1024 threads ran",
            "Block of 1025 threads: cudaErrorInvalidConfiguration, 0 threads ran",
        });
  }
}

// The timing exercise's figure is the kernel's time: more than nothing, and less than the whole
// run of the program around it.
TEST(CoursePrograms, EventTimingPrintsTheKernelsTime) {
  const auto started = std::chrono::steady_clock::now();
  const harness::RunResult r = harness::run(program_test::program("course_event_timing"), ".");
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe();
  EXPECT_EQ(r.err, "");
  expect_lines(r.out, {"Kernel time: <n>.<n> ms for 1048576 elements", "Result correct"});
  const double ms = std::stod(r.out.substr(r.out.find(':') + 1));
  EXPECT_GT(ms, 0);
  EXPECT_LT(ms, wall_ms);
}

}  // namespace
