// The kernels through the CPU runtime, timed side by side with the same arithmetic as plain
// loops on as many threads, with the image library's nearest equivalents, with the memory
// traffic that bounds them, and with the cost of a launch on its own. scripts/bench-report
// turns the results into ratios. Each family of benchmarks is a source of its own (blend.cpp,
// gradient.cpp, bright.cpp, copies.cpp, cooperation.cpp), which registers them at start-up.
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <sched.h>

#include <cstdlib>
#include <opencv2/core.hpp>
#include <string>
#include <thread>

#include "bench.h"
#include "cpu_runtime/workers.h"
#include "gpu_conventions.h"

namespace {

unsigned affinity_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

int main(int argc, char** argv) {
  // The runtime reads its settings at its first call: a malformed CPU_RUNTIME_THREADS is
  // reported as the programs would report it.
  CUDA_CHECK(cudaSetDevice(0));
  const unsigned workers = cpu_runtime::worker_count();
  cv::setNumThreads(static_cast<int>(workers));

  bench::check_only_checked_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* threads = std::getenv("CPU_RUNTIME_THREADS");
  benchmark::AddCustomContext("processors", std::to_string(affinity_processors()));
  benchmark::AddCustomContext("CPU_RUNTIME_THREADS", threads && *threads ? threads : "unset");
  benchmark::AddCustomContext("workers", std::to_string(workers));
  benchmark::AddCustomContext("isa", cpu_runtime::isa_name(cpu_runtime::isa()));

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
