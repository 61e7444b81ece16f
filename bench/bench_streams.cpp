// A launch and its wait on the default stream and on created streams, side by side: a stream
// must cost a launch nothing more. Each reports the process's processor time beside wall time.
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>

#include "gpu_conventions.h"

namespace {

__global__ void add_one(float* v, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  v[i] = v[i] + 1.0f;
}

// Launches add_one over state.range(0) floats on the stream that `make` gives, each launch
// followed by the wait for it that `wait` makes.
template <typename Make, typename Wait>
void launch_and_wait(benchmark::State& state, Make make, Wait wait) {
  const int n = static_cast<int>(state.range(0));
  float* v = nullptr;
  CUDA_CHECK(cudaMalloc(&v, n * sizeof(float)));
  cudaStream_t stream = make();
  cudaLaunchConfig_t config = default_launch(blocks_for(n, 256), 256);
  config.stream = stream;
  for (auto _ : state) {
    CUDA_CHECK(cudaLaunchKernelEx(&config, add_one, v, n));
    CUDA_CHECK(wait(stream));
  }
  if (stream != nullptr) CUDA_CHECK(cudaStreamDestroy(stream));
  CUDA_CHECK(cudaFree(v));
}

cudaStream_t default_stream() { return nullptr; }

cudaStream_t created(unsigned flags) {
  cudaStream_t s = nullptr;
  CUDA_CHECK(cudaStreamCreateWithFlags(&s, flags));
  return s;
}

void launch_default(benchmark::State& state) {
  launch_and_wait(state, default_stream, [](cudaStream_t) { return cudaDeviceSynchronize(); });
}

void launch_stream(benchmark::State& state) {
  launch_and_wait(state, [] { return created(cudaStreamDefault); }, cudaStreamSynchronize);
}

void launch_non_blocking(benchmark::State& state) {
  launch_and_wait(state, [] { return created(cudaStreamNonBlocking); }, cudaStreamSynchronize);
}

// The launch timed between two events, as a timing exercise does.
void launch_timed(benchmark::State& state) {
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
  CUDA_CHECK(cudaEventCreate(&start));
  CUDA_CHECK(cudaEventCreate(&stop));
  launch_and_wait(state, [] { return created(cudaStreamDefault); }, [&](cudaStream_t s) {
    float ms = 0;
    CUDA_CHECK(cudaEventRecord(start, s));
    CUDA_CHECK(cudaEventRecord(stop, s));
    CUDA_CHECK(cudaEventSynchronize(stop));
    return cudaEventElapsedTime(&ms, start, stop);
  });
  CUDA_CHECK(cudaEventDestroy(start));
  CUDA_CHECK(cudaEventDestroy(stop));
}

}  // namespace

int main(int argc, char** argv) {
  CUDA_CHECK(cudaSetDevice(0));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const struct {
    const char* name;
    void (*fn)(benchmark::State&);
  } benchmarks[] = {
      {"launch/default", launch_default},
      {"launch/stream", launch_stream},
      {"launch/non_blocking", launch_non_blocking},
      {"launch/timed", launch_timed},
  };
  for (const auto& b : benchmarks) {
    benchmark::RegisterBenchmark(b.name, b.fn)
        ->Arg(24)
        ->Arg(262144)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        // The first launches of a process start the workers, which is no stream's cost.
        ->MinWarmUpTime(0.1)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
