// What bounds the kernels and what every program pays besides them: the memory traffic of the
// blend's bytes, the copy back of a whole image through the runtime, and a tiny kernel's launch
// and wait, with the workers spinning and after they have gone to sleep.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "bench.h"

namespace {

using namespace bench;

constexpr unsigned kLaunchBlock = 256;
// Long enough for the runtime's workers to have stopped spinning and gone to sleep.
constexpr auto kIdlePause = std::chrono::milliseconds(20);

// The bandwidth figures move the blend's bytes: a copy of one image, and a pass that reads both
// and writes the output, as the blend does.
void bandwidth_copy(benchmark::State& state) {
  BlendImages im(side(state));
  const auto* from = im.first.as<const unsigned char>();
  auto* to = im.out.as<unsigned char>();
  time_op(state, [&] {
    pool().run(im.out.bytes(), [=](size_t begin, size_t end) {
      std::memcpy(to + begin, from + begin, end - begin);
    });
  });
}

void bandwidth_r2w1(benchmark::State& state) {
  BlendImages im(side(state));
  const auto* first = im.first.as<const uint64_t>();
  const auto* second = im.second.as<const uint64_t>();
  auto* out = im.out.as<uint64_t>();
  time_op(state, [&] {
    pool().run(im.out.bytes() / sizeof(uint64_t), [=](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) out[k] = first[k] ^ second[k];
    });
  });
}

// The copy back of a whole image, as every image program makes it.
void copy_runtime(benchmark::State& state) {
  BlendImages im(side(state));
  std::vector<uchar3> host(im.n);
  time_op(state, [&] {
    CUDA_CHECK(cudaMemcpy(host.data(), im.out.get(), im.out.bytes(), cudaMemcpyDeviceToHost));
  });
}

__global__ void add_one(float* v, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  v[i] = v[i] + 1.0f;
}

// One launch of add_one over n floats, and the wait for it.
class AddOne {
 public:
  explicit AddOne(int n)
      : n_(n),
        v_(std::vector<float>(n)),
        config_(default_launch(dim3(blocks_for(n, kLaunchBlock)), dim3(kLaunchBlock))) {}
  void operator()() {
    CUDA_CHECK(cudaLaunchKernelEx(&config_, add_one, v_.get(), n_));
    CUDA_CHECK(cudaDeviceSynchronize());
  }

 private:
  int n_;
  DeviceArray<float> v_;
  cudaLaunchConfig_t config_;
};

void launch_runtime(benchmark::State& state) {
  AddOne launch(static_cast<int>(state.range(0)));
  time_op(state, launch);
}

// After the workers have gone to sleep: what waking them costs. The mean hides a tail, so the
// median and the 90th percentile of the launches are counters of their own.
void launch_runtime_idle(benchmark::State& state) {
  AddOne launch(static_cast<int>(state.range(0)));
  std::vector<double> us;
  launch();
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(kIdlePause);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    launch();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
}

const Registration registration([] {
  add_image("bandwidth/copy", bandwidth_copy);
  add_image("bandwidth/r2w1", bandwidth_r2w1);
  add_image("copy/runtime", copy_runtime);
  add("launch/runtime", launch_runtime)->Arg(24)->Arg(262144);
  // A fixed count: the untimed pauses would otherwise stretch the run to minutes.
  add("launch/runtime_idle", launch_runtime_idle)->Arg(262144)->Iterations(100);
});

}  // namespace
