// launch/chevron/N: the smallest launch and its wait, as launch/runtime/N times it, but launched
// with triple chevrons through the build's translation: the two must cost the same. The last
// error is not read after the launch: launch/runtime checks only the status its launch returns,
// which costs nothing, and the configuration here is valid.
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>

#include "gpu_conventions.h"

namespace {

__global__ void add_one(float* v, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  v[i] = v[i] + 1.0f;
}

void launch_chevron(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const unsigned block = 256;  // launch/runtime's
  float* v = nullptr;
  CUDA_CHECK(cudaMalloc(&v, n * sizeof(float)));
  const auto launch = [&] {
    add_one<<<blocks_for(n, block), block>>>(v, n);
    CUDA_CHECK(cudaDeviceSynchronize());
  };
  launch();
  for (auto _ : state) launch();
  CUDA_CHECK(cudaFree(v));
}

// Registered as bench_kernels registers its own, which its main then runs.
benchmark::internal::Benchmark* const registered =
    benchmark::RegisterBenchmark("launch/chevron", launch_chevron)
        ->Arg(24)
        ->Arg(262144)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

}  // namespace
