// The kernels through the CPU runtime, timed side by side with the same arithmetic as plain
// loops on as many threads, with the image library's nearest equivalents, with the memory
// traffic that bounds them, and with the cost of a launch on its own. scripts/bench-report
// turns the results into ratios.
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <immintrin.h>
#include <sched.h>
#include <sys/resource.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cpu_runtime/workers.h"
#include "gpu_conventions.h"
#include "launchers.h"
#include "reduce_block.h"

namespace {

// The image programs' block size.
constexpr dim3 kImageBlock(512);
constexpr unsigned kLaunchBlock = 256;
// Tavrel's slider starts at 50.
constexpr float kAlpha = 0.5f;
// Long enough for the runtime's workers to have stopped spinning and gone to sleep.
constexpr auto kIdlePause = std::chrono::milliseconds(20);
// The blending program's key wait between two passes of its loop.
constexpr auto kKeyWait = std::chrono::milliseconds(2);
// How long a waiting pool thread polls before it sleeps: as long as the runtime's workers poll,
// so that the two wait alike and a comparison measures the work.
constexpr auto kSpin = std::chrono::microseconds(100);

unsigned affinity_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Runs fn(first, last) on one contiguous part of [0, n) per thread, the calling thread taking
// the first part, and returns when every part is done.
class Pool {
 public:
  explicit Pool(unsigned threads) : threads_(threads) {
    for (unsigned part = 1; part < threads; ++part) {
      workers_.emplace_back([this, part] { work(part); });
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  ~Pool() {
    publish(Job{});
    for (std::thread& worker : workers_) worker.join();
  }

  template <typename F>
  void run(size_t n, const F& fn) {
    publish({n, &fn, [](const void* f, size_t first, size_t last) {
               // Built for the instruction-set level that the runtime's kernels run at, so that
               // the two compare like with like. The loop runs on a copy of its own, made inside
               // the level's function, which the loop's byte stores cannot reach: the compiler
               // then keeps the captured pointers in registers.
               cpu_runtime::at_isa(cpu_runtime::isa(), [&] {
                 F part = *static_cast<const F*>(f);
                 part(first, last);
               });
             }});
    run_part(0);
    await(done_, [this] { return unfinished_.load(std::memory_order_acquire) == 0; });
  }

 private:
  // A job without a function tells the workers to end.
  struct Job {
    size_t n = 0;
    const void* fn = nullptr;
    void (*call)(const void* fn, size_t first, size_t last) = nullptr;
  };

  void publish(const Job& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      unfinished_.store(threads_ - 1, std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
  }

  void run_part(unsigned part) {
    const size_t first = job_.n * part / threads_;
    const size_t last = job_.n * (part + 1) / threads_;
    if (first < last) job_.call(job_.fn, first, last);
  }

  void work(unsigned part) {
    for (uint64_t seen = 1;; ++seen) {
      await(wake_, [&] { return generation_.load(std::memory_order_acquire) == seen; });
      if (job_.call == nullptr) return;
      run_part(part);
      if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Taking the mutex orders the notification after a caller's last check before it sleeps.
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_one();
      }
    }
  }

  template <typename Ready>
  void await(std::condition_variable& cv, Ready ready) {
    const auto end = std::chrono::steady_clock::now() + kSpin;
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 64; ++i) {
        if (ready()) return;
        _mm_pause();
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    cv.wait(lock, ready);
  }

  const unsigned threads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<unsigned> unfinished_{0};
  Job job_;  // written under mutex_ before generation_ moves on
};

Pool& pool() {
  static Pool p(cpu_runtime::worker_count());
  return p;
}

// A kernel's body as the body of a plain loop over a signed index, on as many threads as the
// runtime has workers, each taking a contiguous part: what the kernel costs without the
// executor. The kernel's guard is left out, since the loop stops at N.
template <typename Body>
void body_loop(int n, const Body& body) {
  pool().run(static_cast<size_t>(n), [=](size_t begin, size_t end) {
    for (int i = static_cast<int>(begin); i < static_cast<int>(end); ++i) body(i);
  });
}

template <typename T>
class DeviceArray {
 public:
  explicit DeviceArray(size_t n) : n_(n) { CUDA_CHECK(cudaMalloc(&data_, bytes())); }
  explicit DeviceArray(const std::vector<T>& contents) : DeviceArray(contents.size()) {
    upload(contents);
  }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  ~DeviceArray() { cudaFree(data_); }

  void upload(const std::vector<T>& contents) {
    CUDA_CHECK(cudaMemcpy(data_, contents.data(), bytes(), cudaMemcpyHostToDevice));
  }
  T* get() const { return data_; }
  // Under the cpu back end device memory is ordinary process memory, so the plain loops and the
  // image library work on the very buffers the kernels use.
  template <typename U>
  U* as() const {
    return reinterpret_cast<U*>(data_);
  }
  size_t bytes() const { return n_ * sizeof(T); }

 private:
  size_t n_;
  T* data_ = nullptr;
};

int side(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

// A thread per pixel, as the image programs launch their kernels.
dim3 image_grid(int pixels) { return dim3(blocks_for(pixels, kImageBlock.x)); }

cv::Mat as_mat(const DeviceArray<uchar3>& image, int side) {
  return cv::Mat(side, side, CV_8UC3, image.get());
}

// side × side pixels of pseudo-random bytes, the same on every run.
std::vector<uchar3> synthetic_image(int side, uint32_t seed) {
  std::vector<uchar3> image(static_cast<size_t>(side) * side);
  uint32_t x = seed;
  for (uchar3& p : image) {
    x = x * 1664525u + 1013904223u;
    p = {static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
         static_cast<unsigned char>(x >> 8)};
  }
  return image;
}

// The processor time of the whole process, every thread included, in microseconds.
double process_cpu_us() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Reports the processors that the timed passes kept busy, on average: the process's processor
// time, every thread included, over the wall time. Speed bought by keeping idle processors
// busy shows here.
class BusyProcessors {
 public:
  BusyProcessors() : cpu_(process_cpu_us()), start_(std::chrono::steady_clock::now()) {}
  void report(benchmark::State& state) const {
    const std::chrono::duration<double, std::micro> wall =
        std::chrono::steady_clock::now() - start_;
    state.counters["busy_processors"] = (process_cpu_us() - cpu_) / wall.count();
  }

 private:
  double cpu_;
  std::chrono::steady_clock::time_point start_;
};

// Runs op once untimed, which faults in the output pages and starts the pools' threads, then
// times it.
template <typename Op>
void time_op(benchmark::State& state, Op&& op) {
  op();
  const BusyProcessors busy;
  for (auto _ : state) op();
  busy.report(state);
}

// The same, with `prepare` run untimed before every pass (and counted in busy_processors).
template <typename Prepare, typename Op>
void time_op_after(benchmark::State& state, Prepare&& prepare, Op&& op) {
  prepare();
  op();
  const BusyProcessors busy;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    op();
  }
  busy.report(state);
}

struct BlendImages {
  explicit BlendImages(int side)
      : n(side * side), first(synthetic_image(side, 1)), second(synthetic_image(side, 2)), out(n) {}
  int n;
  DeviceArray<uchar3> first, second, out;
};

void blend_runtime(benchmark::State& state) {
  BlendImages im(side(state));
  const dim3 grid = image_grid(im.n);
  time_op(state, [&] {
    CUDA_Compose_Images(im.out.get(), im.first.get(), im.second.get(), kAlpha, im.n, grid,
                        kImageBlock);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  CUDA_CHECK_LAST("blend");
}

// One pass of the blending program's display loop: the launch and the copy back that waits for
// it, after the loop's 2 ms key wait (untimed), during which the workers may go idle.
void blend_pass(benchmark::State& state) {
  BlendImages im(side(state));
  const dim3 grid = image_grid(im.n);
  std::vector<uchar3> host(im.n);
  time_op_after(
      state, [] { std::this_thread::sleep_for(kKeyWait); },
      [&] {
        CUDA_Compose_Images(im.out.get(), im.first.get(), im.second.get(), kAlpha, im.n, grid,
                            kImageBlock);
        CUDA_CHECK(cudaMemcpy(host.data(), im.out.get(), im.out.bytes(), cudaMemcpyDeviceToHost));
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

void blend_native(benchmark::State& state) {
  BlendImages im(side(state));
  const auto* first = im.first.as<const unsigned char>();
  const auto* second = im.second.as<const unsigned char>();
  auto* out = im.out.as<unsigned char>();
  time_op(state, [&] {
    pool().run(im.out.bytes(), [=](size_t begin, size_t end) {
      const float w = 1.0f - kAlpha;
      for (size_t k = begin; k < end; ++k) {
        const float t = static_cast<float>(second[k]) * w;
        const float s = static_cast<float>(first[k]) * kAlpha + t;
        out[k] = static_cast<unsigned char>(gpu_float_to_uint(s));
      }
    });
  });
}

void blend_body(benchmark::State& state) {
  BlendImages im(side(state));
  uchar3* composed = im.out.get();
  const uchar3* image1 = im.first.get();
  const uchar3* image2 = im.second.get();
  time_op(state, [&] {
    body_loop(im.n, [=](int i) {
      const float w = 1.0f - kAlpha;
      const auto channel = [&](unsigned char first, unsigned char second) {
        const float t = static_cast<float>(second) * w;
        const float s = static_cast<float>(first) * kAlpha + t;
        return static_cast<unsigned char>(gpu_float_to_uint(s));
      };
      composed[i].x = channel(image1[i].x, image2[i].x);
      composed[i].y = channel(image1[i].y, image2[i].y);
      composed[i].z = channel(image1[i].z, image2[i].z);
    });
  });
}

void blend_opencv(benchmark::State& state) {
  BlendImages im(side(state));
  const cv::Mat first = as_mat(im.first, side(state));
  const cv::Mat second = as_mat(im.second, side(state));
  cv::Mat out = as_mat(im.out, side(state));
  time_op(state, [&] { cv::addWeighted(first, kAlpha, second, 1.0f - kAlpha, 0.0, out); });
}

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

struct GradientImages {
  explicit GradientImages(int side)
      : width(side), n(side * side), src(synthetic_image(side, 3)), dx(n), dy(n), mg(n) {}
  int width;
  int n;
  DeviceArray<uchar3> src;
  DeviceArray<int3> dx, dy;
  DeviceArray<float> mg;
};

void gradient_runtime(benchmark::State& state) {
  GradientImages g(side(state));
  const dim3 grid = image_grid(g.n);
  time_op(state, [&] {
    CUDA_Dx(g.dx.get(), g.src.get(), g.n, g.width, grid, kImageBlock);
    CUDA_Dy(g.dy.get(), g.src.get(), g.n, g.width, grid, kImageBlock);
    CUDA_MG(g.mg.get(), g.dx.get(), g.dy.get(), g.n, grid, kImageBlock);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  CUDA_CHECK_LAST("gradient");
}

// Each kernel of the gradient on its own, through the runtime and as a body loop; `dx` and
// `dy` are the parts of `gradient/runtime` and `gradient/body`.
int3 difference(const uchar3& pixel, const uchar3& before) {
  return {static_cast<int>(pixel.x) - static_cast<int>(before.x),
          static_cast<int>(pixel.y) - static_cast<int>(before.y),
          static_cast<int>(pixel.z) - static_cast<int>(before.z)};
}

int squared_length(const int3& d) { return d.x * d.x + d.y * d.y + d.z * d.z; }

void dx_body(const GradientImages& g) {
  int3* dst = g.dx.get();
  const uchar3* src = g.src.get();
  const int width = g.width;
  body_loop(g.n, [=](int i) {
    if (i % width == 0) {
      dst[i] = {0, 0, 0};
    } else {
      dst[i] = difference(src[i], src[i - 1]);
    }
  });
}

void dy_body(const GradientImages& g) {
  int3* dst = g.dy.get();
  const uchar3* src = g.src.get();
  const int width = g.width;
  body_loop(g.n, [=](int i) {
    if (i < width) {
      dst[i] = {0, 0, 0};
    } else {
      dst[i] = difference(src[i], src[i - width]);
    }
  });
}

void mg_body(const GradientImages& g) {
  float* mg = g.mg.get();
  const int3* dx = g.dx.get();
  const int3* dy = g.dy.get();
  body_loop(g.n, [=](int i) {
    const float a = static_cast<float>(squared_length(dx[i]));
    const float b = static_cast<float>(squared_length(dy[i]));
    mg[i] = approx_sqrtf(a + b);
  });
}

void dx_runtime(const GradientImages& g, dim3 grid) {
  CUDA_Dx(g.dx.get(), g.src.get(), g.n, g.width, grid, kImageBlock);
}
void dy_runtime(const GradientImages& g, dim3 grid) {
  CUDA_Dy(g.dy.get(), g.src.get(), g.n, g.width, grid, kImageBlock);
}
void mg_runtime(const GradientImages& g, dim3 grid) {
  CUDA_MG(g.mg.get(), g.dx.get(), g.dy.get(), g.n, grid, kImageBlock);
}

// One kernel through the runtime, after the others have filled its inputs.
template <void (*Kernel)(const GradientImages&, dim3)>
void gradient_kernel_runtime(benchmark::State& state) {
  GradientImages g(side(state));
  const dim3 grid = image_grid(g.n);
  dx_body(g);
  dy_body(g);
  time_op(state, [&] {
    Kernel(g, grid);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  CUDA_CHECK_LAST("gradient kernel");
}

template <void (*Body)(const GradientImages&)>
void gradient_kernel_body(benchmark::State& state) {
  GradientImages g(side(state));
  dx_body(g);
  dy_body(g);
  time_op(state, [&] { Body(g); });
}

void gradient_body(benchmark::State& state) {
  GradientImages g(side(state));
  time_op(state, [&] {
    dx_body(g);
    dy_body(g);
    mg_body(g);
  });
}

// The differences go channel by channel over whole rows (the image is square: width rows).
void gradient_native(benchmark::State& state) {
  GradientImages g(side(state));
  const size_t row = 3 * static_cast<size_t>(g.width);
  const auto* src = g.src.as<const unsigned char>();
  auto* dx = g.dx.as<int>();
  auto* dy = g.dy.as<int>();
  const int3* dx3 = g.dx.get();
  const int3* dy3 = g.dy.get();
  float* mg = g.mg.get();
  time_op(state, [&] {
    pool().run(g.width, [=](size_t begin, size_t end) {
      for (size_t y = begin; y < end; ++y) {
        const unsigned char* s = src + y * row;
        int* d = dx + y * row;
        d[0] = d[1] = d[2] = 0;
        for (size_t k = 3; k < row; ++k) d[k] = static_cast<int>(s[k]) - static_cast<int>(s[k - 3]);
      }
    });
    pool().run(g.width, [=](size_t begin, size_t end) {
      for (size_t y = begin; y < end; ++y) {
        const unsigned char* s = src + y * row;
        int* d = dy + y * row;
        if (y == 0) {
          std::fill(d, d + row, 0);
          continue;
        }
        for (size_t k = 0; k < row; ++k) {
          d[k] = static_cast<int>(s[k]) - static_cast<int>(s[k - row]);
        }
      }
    });
    pool().run(g.n, [=](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const int3 x = dx3[i];
        const int3 y = dy3[i];
        const float a = static_cast<float>(x.x * x.x + x.y * x.y + x.z * x.z);
        const float b = static_cast<float>(y.x * y.x + y.y * y.y + y.z * y.z);
        mg[i] = std::sqrt(a + b);
      }
    });
  });
}

// Central differences of each channel with no smoothing, and their per-channel length.
void gradient_opencv(benchmark::State& state) {
  GradientImages g(side(state));
  const cv::Mat src = as_mat(g.src, side(state));
  cv::Mat gx, gy, magnitude;
  time_op(state, [&] {
    cv::Sobel(src, gx, CV_32F, 1, 0, 1);
    cv::Sobel(src, gy, CV_32F, 0, 1, 1);
    cv::magnitude(gx, gy, magnitude);
  });
}

// An eighth of the pixels, at random places, are bright enough to be marked. A marked pixel is
// no longer bright, so the image is restored before every pass.
struct BrightImage {
  explicit BrightImage(int side) : n(side * side), pristine(synthetic_image(side, 4)), image(n) {
    for (uchar3& p : pristine) {
      if (p.x < 32) p = {252, 255, 251};
    }
  }
  void restore() { image.upload(pristine); }
  int n;
  std::vector<uchar3> pristine;
  DeviceArray<uchar3> image;
};

void bright_runtime(benchmark::State& state) {
  BrightImage b(side(state));
  const dim3 grid = image_grid(b.n);
  time_op_after(
      state, [&] { b.restore(); },
      [&] {
        CUDA_Brisvane(b.image.get(), b.n, grid, kImageBlock);
        CUDA_CHECK(cudaDeviceSynchronize());
      });
  CUDA_CHECK_LAST("bright");
}

void bright_body(benchmark::State& state) {
  BrightImage b(side(state));
  uchar3* image = b.image.get();
  time_op_after(
      state, [&] { b.restore(); },
      [&] {
        body_loop(b.n, [=](int i) {
          const int blue = image[i].x;
          const int green = image[i].y;
          const int red = image[i].z;
          const int mean = (blue + green + red) / 3;
          if (mean > 250) {
            image[i].x = 255;
            image[i].y = 0;
            image[i].z = 0;
          }
        });
      });
}

void bright_native(benchmark::State& state) {
  BrightImage b(side(state));
  uchar3* image = b.image.get();
  time_op_after(
      state, [&] { b.restore(); },
      [&] {
        pool().run(b.n, [=](size_t begin, size_t end) {
          for (size_t i = begin; i < end; ++i) {
            uchar3& p = image[i];
            if ((p.x + p.y + p.z) / 3 > 250) p = {255, 0, 0};
          }
        });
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

// Kernels that cooperate (cooperating_kernels.cu): a block reduction of ints in static shared
// memory, as a first course teaches it, and a histogram of bytes in shared memory with atomics,
// merged into the global one.
constexpr unsigned kHistogramBlocks = 1024;

int elements(const benchmark::State& state) { return 1 << state.range(0); }

// Per pass: each kernel thread's wait at each barrier.
void count_barrier_waits(benchmark::State& state, double threads, double barriers) {
  state.counters["ns_per_thread_barrier"] =
      benchmark::Counter(threads * barriers, benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}

// What a barrier costs a thread, by block size.
void barriers_runtime(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  constexpr unsigned kBlocks = 64;
  constexpr int kReps = 100;
  DeviceArray<int> out(size_t{kBlocks} * threads);
  time_op(state, [&] {
    CUDA_barrier_loop(out.get(), kBlocks, threads, kReps);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  count_barrier_waits(state, double{kBlocks} * threads, kReps);
}

struct Reduction {
  explicit Reduction(int n) : n(n), in(synthetic_ints(n)), sums(n / kReduceThreads) {}
  static std::vector<int> synthetic_ints(int n) {
    std::vector<int> v(n);
    for (int k = 0; k < n; ++k) v[k] = static_cast<int>(k * 2654435761u >> 20) - 2048;
    return v;
  }
  int n;
  DeviceArray<int> in, sums;
};

void reduce_runtime(benchmark::State& state) {
  Reduction r(elements(state));
  time_op(state, [&] {
    CUDA_reduce_shared(r.in.get(), r.sums.get(), r.n);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  count_barrier_waits(state, r.n, kReduceBarriers);
}

// The same block sums, each a plain loop over its elements.
void reduce_native(benchmark::State& state) {
  Reduction r(elements(state));
  const int* in = r.in.get();
  int* sums = r.sums.get();
  time_op(state, [&] {
    pool().run(r.n / kReduceThreads, [=](size_t begin, size_t end) {
      for (size_t b = begin; b < end; ++b) {
        int sum = 0;
        for (unsigned t = 0; t < kReduceThreads; ++t) sum += in[b * kReduceThreads + t];
        sums[b] = sum;
      }
    });
  });
}

// The fiber-per-thread design: every kernel thread of a block is a fiber made with makecontext,
// and each barrier switches back to a scheduler, which resumes the block's fibers in turn, with
// swapcontext.
class SwapcontextBlock {
 public:
  SwapcontextBlock() : stacks_(kReduceThreads) {
    for (auto& stack : stacks_) stack = std::make_unique<char[]>(kStackBytes);
  }

  void run(const int* in, int* sums, unsigned b) {
    in_ = in;
    sums_ = sums;
    block_ = b;
    for (unsigned t = 0; t < kReduceThreads; ++t) {
      getcontext(&threads_[t]);
      threads_[t].uc_stack.ss_sp = stacks_[t].get();
      threads_[t].uc_stack.ss_size = kStackBytes;
      threads_[t].uc_link = &scheduler_;
      makecontext(&threads_[t], &SwapcontextBlock::thread_main, 0);
      done_[t] = false;
    }
    for (unsigned running = kReduceThreads; running > 0;) {
      for (unsigned t = 0; t < kReduceThreads; ++t) {
        if (done_[t]) continue;
        current_ = t;
        swapcontext(&scheduler_, &threads_[t]);
        running -= done_[t];
      }
    }
  }

  static SwapcontextBlock& here() {
    thread_local SwapcontextBlock block;
    return block;
  }

 private:
  static constexpr size_t kStackBytes = 16 * 1024;

  static void thread_main() {
    SwapcontextBlock& self = here();
    const unsigned t = self.current_;
    reduce_block(self.in_, self.sums_, t, self.block_, self.partial_,
                 [&] { swapcontext(&self.threads_[t], &self.scheduler_); });
    self.done_[t] = true;
  }

  std::vector<std::unique_ptr<char[]>> stacks_;
  ucontext_t scheduler_;
  ucontext_t threads_[kReduceThreads];
  bool done_[kReduceThreads];
  int partial_[kReduceThreads];
  unsigned current_ = 0;
  const int* in_ = nullptr;
  int* sums_ = nullptr;
  unsigned block_ = 0;
};

void reduce_swapcontext(benchmark::State& state) {
  Reduction r(elements(state));
  const int* in = r.in.get();
  int* sums = r.sums.get();
  time_op(state, [&] {
    pool().run(r.n / kReduceThreads, [=](size_t begin, size_t end) {
      for (size_t b = begin; b < end; ++b) {
        SwapcontextBlock::here().run(in, sums, static_cast<unsigned>(b));
      }
    });
  });
  count_barrier_waits(state, r.n, kReduceBarriers);
}

struct Histogram {
  explicit Histogram(int n) : n(n), in(bytes(n)), bins(std::vector<unsigned>(256, 0)) {}
  static std::vector<unsigned char> bytes(int n) {
    std::vector<unsigned char> v(n);
    for (int k = 0; k < n; ++k) v[k] = static_cast<unsigned char>(k * 2654435761u >> 13);
    return v;
  }
  int n;
  DeviceArray<unsigned char> in;
  DeviceArray<unsigned> bins;
};

void histogram_runtime(benchmark::State& state) {
  Histogram h(elements(state));
  time_op(state, [&] {
    CUDA_histogram_shared(h.in.get(), h.bins.get(), h.n, kHistogramBlocks);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  count_barrier_waits(state, kHistogramBlocks * 256.0, 2);
}

// Each part counts into bins of its own, then adds them to the global ones with atomics.
void histogram_native(benchmark::State& state) {
  Histogram h(elements(state));
  const unsigned char* in = h.in.get();
  unsigned* bins = h.bins.get();
  time_op(state, [&] {
    pool().run(h.n, [=](size_t begin, size_t end) {
      unsigned local[256] = {};
      for (size_t i = begin; i < end; ++i) ++local[in[i]];
      for (unsigned v = 0; v < 256; ++v) __atomic_fetch_add(&bins[v], local[v], __ATOMIC_RELAXED);
    });
  });
}

benchmark::internal::Benchmark* add(const char* name, void (*fn)(benchmark::State&)) {
  return benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  // The runtime reads its settings at its first call: a malformed CPU_RUNTIME_THREADS is
  // reported as the programs would report it.
  CUDA_CHECK(cudaSetDevice(0));
  const unsigned workers = cpu_runtime::worker_count();
  cv::setNumThreads(static_cast<int>(workers));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* threads = std::getenv("CPU_RUNTIME_THREADS");
  benchmark::AddCustomContext("processors", std::to_string(affinity_processors()));
  benchmark::AddCustomContext("CPU_RUNTIME_THREADS", threads && *threads ? threads : "unset");
  benchmark::AddCustomContext("workers", std::to_string(workers));
  benchmark::AddCustomContext("isa", cpu_runtime::isa_name(cpu_runtime::isa()));

  const struct {
    const char* name;
    void (*fn)(benchmark::State&);
  } image_benchmarks[] = {
      {"blend/runtime", blend_runtime},
      {"blend/body", blend_body},
      {"blend/native", blend_native},
      {"blend/opencv", blend_opencv},
      {"gradient/runtime", gradient_runtime},
      {"gradient/body", gradient_body},
      {"gradient/native", gradient_native},
      {"gradient/opencv", gradient_opencv},
      {"dx/runtime", gradient_kernel_runtime<dx_runtime>},
      {"dx/body", gradient_kernel_body<dx_body>},
      {"dy/runtime", gradient_kernel_runtime<dy_runtime>},
      {"dy/body", gradient_kernel_body<dy_body>},
      {"mg/runtime", gradient_kernel_runtime<mg_runtime>},
      {"mg/body", gradient_kernel_body<mg_body>},
      {"bright/runtime", bright_runtime},
      {"bright/body", bright_body},
      {"bright/native", bright_native},
      {"bandwidth/copy", bandwidth_copy},
      {"bandwidth/r2w1", bandwidth_r2w1},
      {"copy/runtime", copy_runtime},
  };
  for (const auto& b : image_benchmarks) add(b.name, b.fn)->Arg(512)->Arg(2048)->Arg(4096);
  add("launch/runtime", launch_runtime)->Arg(24)->Arg(262144);
  // A fixed count: the untimed pauses would otherwise stretch the run to minutes.
  add("launch/runtime_idle", launch_runtime_idle)->Arg(262144)->Iterations(100);
  add("pass/runtime", blend_pass)->Arg(512)->Iterations(500);
  // Sizes as powers of two. The swapcontext design is timed on a sixteenth of the data: its
  // cost is per thread and barrier, which the counter gives.
  add("barriers/runtime", barriers_runtime)->Arg(32)->Arg(256)->Arg(1024);
  add("reduce/runtime", reduce_runtime)->Arg(22);
  add("reduce/native", reduce_native)->Arg(22);
  add("reduce/swapcontext", reduce_swapcontext)->Arg(18);
  add("histogram/runtime", histogram_runtime)->Arg(22);
  add("histogram/native", histogram_native)->Arg(22);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
