// What the benchmark families share: the plain loops' thread pool, device arrays that the plain
// loops and the image library work on too, the synthetic images and the timing that reports the
// processors kept busy. Each family's source registers its benchmarks when the program starts;
// main.cpp runs them.
#pragma once

#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <immintrin.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

#include "cpu_runtime/workers.h"
#include "gpu_conventions.h"

namespace bench {

// The image programs' block size.
constexpr dim3 kImageBlock(512);
// How long a waiting pool thread polls before it sleeps: as long as the runtime's workers poll,
// so that the two wait alike and a comparison measures the work.
constexpr auto kSpin = std::chrono::microseconds(100);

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

inline Pool& pool() {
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

inline int side(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

// A thread per pixel, as the image programs launch their kernels.
inline dim3 image_grid(int pixels) { return dim3(blocks_for(pixels, kImageBlock.x)); }

inline cv::Mat as_mat(const DeviceArray<uchar3>& image, int side) {
  return cv::Mat(side, side, CV_8UC3, image.get());
}

// side × side pixels of pseudo-random bytes, the same on every run.
inline std::vector<uchar3> synthetic_image(int side, uint32_t seed) {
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
inline double process_cpu_us() {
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

// Two images and an output, as the blend takes them; the copies move the same bytes.
struct BlendImages {
  explicit BlendImages(int side)
      : n(side * side), first(synthetic_image(side, 1)), second(synthetic_image(side, 2)), out(n) {}
  int n;
  DeviceArray<uchar3> first, second, out;
};

// Registers a benchmark timed in wall time (the busy_processors counter gives processor time).
inline benchmark::internal::Benchmark* add(const char* name, void (*fn)(benchmark::State&)) {
  return benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// The same benchmark with its launches checked as CPU_RUNTIME_CHECK says, timed beside it in one
// run (checked.cpp); it fails when the variable is not set.
benchmark::internal::Benchmark* add_checked(const char* name, void (*fn)(benchmark::State&));
// Leaves every launch of the other benchmarks unchecked. Called by main before any runs.
void check_only_checked_benchmarks();

// An image benchmark, at every size.
inline void add_image(const char* name, void (*fn)(benchmark::State&)) {
  add(name, fn)->Arg(512)->Arg(2048)->Arg(4096);
}

// Runs a family's registrations when the program starts, before main.
struct Registration {
  explicit Registration(void (*register_all)()) { register_all(); }
};

}  // namespace bench
