// The cooperating kernels through the runtime beside the fiber-per-thread design built with the
// runtime's own switch: each kernel thread of a block a fiber, each barrier a plain switch to the
// next thread, in a ring. Registered here, run by bench_kernels; each reports the processor time
// of the whole process beside the wall time.
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <time.h>

#include <memory>
#include <thread>
#include <vector>

#include "cpu_runtime/workers.h"
#include "fiber.h"  // the runtime's switch (cpu_runtime/src)
#include "gpu_conventions.h"
#include "matmul_tile.h"
#include "reduce_block.h"

namespace {

using cpu_runtime::detail::Fiber;
using cpu_runtime::detail::switch_fiber;

double process_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Times `pass` and reports the process's processor time per pass, and how many processors that
// kept busy.
template <typename Pass>
void time_passes(benchmark::State& state, Pass&& pass) {
  pass();
  const double cpu_start = process_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto _ : state) pass();
  const double cpu = process_seconds() - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  state.counters["cpu_ms_per_pass"] = 1e3 * cpu / double(state.iterations());
  state.counters["busy_processors"] = cpu / wall;
}

// The threads of one block at a time, on fibers of 16 KiB; `Body` is body(t, sync) for thread t.
template <typename Body>
class FiberPerThread {
 public:
  explicit FiberPerThread(unsigned threads) : fibers_(threads), stacks_(threads) {
    home_.fresh = false;
    for (unsigned t = 0; t < threads; ++t) {
      stacks_[t] = std::make_unique<char[]>(kStackBytes);
      fibers_[t].top = stacks_[t].get() + kStackBytes;
      fibers_[t].main = &thread_main;
    }
  }

  void run(const Body& body) {
    body_ = &body;
    done_ = 0;
    for (Fiber& f : fibers_) f.fresh = true;
    current_ = 0;
    running_ = this;
    switch_fiber(&home_, &fibers_[0]);
  }

 private:
  static constexpr size_t kStackBytes = 16 * 1024;
  static inline thread_local FiberPerThread* running_ = nullptr;

  // Every thread reaches every barrier: the next one in the ring is the one to run.
  void pass_on(unsigned t) {
    current_ = (t + 1) % fibers_.size();
    switch_fiber(&fibers_[t], &fibers_[current_]);
  }

  static void thread_main() {
    FiberPerThread& self = *running_;
    const unsigned t = self.current_;
    (*self.body_)(t, [&self, t] { self.pass_on(t); });
    if (++self.done_ == self.fibers_.size()) switch_fiber(&self.fibers_[t], &self.home_);
    self.pass_on(t);  // to one at its last barrier; never resumed
  }

  Fiber home_;
  std::vector<Fiber> fibers_;
  std::vector<std::unique_ptr<char[]>> stacks_;
  const Body* body_ = nullptr;
  unsigned current_ = 0;
  size_t done_ = 0;
};

// Blocks [0, blocks) shared among the runtime's number of processors, run_block(b) each.
template <typename RunBlock>
void on_every_processor(unsigned blocks, RunBlock run_block) {
  const unsigned parts = cpu_runtime::worker_count();
  std::vector<std::thread> threads;
  for (unsigned p = 0; p < parts; ++p) {
    threads.emplace_back([=] {
      for (unsigned b = blocks * p / parts; b < blocks * (p + 1) / parts; ++b) run_block(b);
    });
  }
  for (std::thread& t : threads) t.join();
}

template <typename T>
struct Buffer {
  explicit Buffer(size_t n) : n(n) { CUDA_CHECK(cudaMalloc(&data, n * sizeof(T))); }
  ~Buffer() { cudaFree(data); }
  size_t n;
  T* data = nullptr;
};

struct ReductionData {
  explicit ReductionData(int n) : n(n), in(size_t(n)), sums(size_t(n) / kReduceThreads) {
    for (int k = 0; k < n; ++k) in.data[k] = static_cast<int>(k * 2654435761u >> 20) - 2048;
  }
  int n;
  Buffer<int> in, sums;
};

void count_thread_barriers(benchmark::State& state, double threads, double barriers) {
  state.counters["ns_per_thread_barrier"] =
      benchmark::Counter(threads * barriers, benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}

void reduce_through_runtime(benchmark::State& state) {
  ReductionData r(1 << state.range(0));
  time_passes(state, [&] {
    CUDA_reduce_shared(r.in.data, r.sums.data, r.n);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  count_thread_barriers(state, r.n, kReduceBarriers);
}

void reduce_on_fiber_per_thread(benchmark::State& state) {
  ReductionData r(1 << state.range(0));
  const int* in = r.in.data;
  int* sums = r.sums.data;
  time_passes(state, [&] {
    on_every_processor(static_cast<unsigned>(r.n) / kReduceThreads, [=](unsigned b) {
      int partial[kReduceThreads];
      const auto body = [&](unsigned t, auto sync) { reduce_block(in, sums, t, b, partial, sync); };
      thread_local FiberPerThread<decltype(body)> block(kReduceThreads);
      block.run(body);
    });
  });
  count_thread_barriers(state, r.n, kReduceBarriers);
}

struct MatmulData {
  explicit MatmulData(int n) : n(n), a(size_t(n) * n), b(size_t(n) * n), c(size_t(n) * n) {
    for (size_t k = 0; k < a.n; ++k) {
      a.data[k] = float(k % 17) * 0.25f;
      b.data[k] = float(k % 13) * 0.5f;
    }
  }
  int n;
  Buffer<float> a, b, c;
};

double matmul_thread_barriers(int n) { return double(n) * n * (2.0 * n / kMatmulTile); }

void matmul_through_runtime(benchmark::State& state) {
  MatmulData m(static_cast<int>(state.range(0)));
  time_passes(state, [&] {
    CUDA_matmul_tiled(m.a.data, m.b.data, m.c.data, m.n);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  count_thread_barriers(state, matmul_thread_barriers(m.n), 1);
}

void matmul_on_fiber_per_thread(benchmark::State& state) {
  MatmulData m(static_cast<int>(state.range(0)));
  const float* a = m.a.data;
  const float* b = m.b.data;
  float* c = m.c.data;
  const int n = m.n;
  const unsigned tiles = static_cast<unsigned>(n) / kMatmulTile;
  time_passes(state, [&] {
    on_every_processor(tiles * tiles, [=](unsigned block) {
      float as[kMatmulTile][kMatmulTile];
      float bs[kMatmulTile][kMatmulTile];
      const auto body = [&](unsigned t, auto sync) {
        matmul_tiled(a, b, c, n, t % kMatmulTile, t / kMatmulTile, block % tiles, block / tiles, as,
                     bs, sync);
      };
      thread_local FiberPerThread<decltype(body)> fibers(kMatmulTile * kMatmulTile);
      fibers.run(body);
    });
  });
  count_thread_barriers(state, matmul_thread_barriers(m.n), 1);
}

// A thread's start and end on a fiber: blocks of 256 threads that wait at 1 or at 9 barriers.
void thread_starts(benchmark::State& state) {
  constexpr unsigned kBlocks = 1024, kThreads = 256;
  const int barriers = static_cast<int>(state.range(0));
  Buffer<int> out(size_t{kBlocks} * kThreads);
  time_passes(state, [&] {
    CUDA_barrier_loop(out.data, kBlocks, kThreads, barriers);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  state.counters["ns_per_thread"] =
      benchmark::Counter(double{kBlocks} * kThreads, benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// One warp's shuffles while 31 warps wait (0), against every warp's (1): per shuffle per lane.
void shuffles(benchmark::State& state) {
  constexpr unsigned kBlocks = 64;
  constexpr int kReps = 100;
  const int all = static_cast<int>(state.range(0));
  Buffer<int> out(size_t{kBlocks} * 1024);
  time_passes(state, [&] {
    CUDA_shuffles_among_waiting(out.data, kBlocks, kReps, all);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  state.counters["ns_per_lane_shuffle"] = benchmark::Counter(
      double{kBlocks} * (all ? 1024 : 32) * kReps,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

benchmark::internal::Benchmark* add(const char* name, void (*fn)(benchmark::State&)) {
  return benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Sizes: 2^22 ints for the reduction, n x n for the multiply.
const bool registered = [] {
  add("designs/reduce/runtime", reduce_through_runtime)->Arg(22);
  add("designs/reduce/fiber_per_thread", reduce_on_fiber_per_thread)->Arg(22);
  add("designs/start/runtime", thread_starts)->Arg(1)->Arg(9);
  add("designs/shuffle/runtime", shuffles)->Arg(0)->Arg(1);
  for (const int n : {512, 1024}) {
    add("designs/matmul/runtime", matmul_through_runtime)->Arg(n);
    add("designs/matmul/fiber_per_thread", matmul_on_fiber_per_thread)->Arg(n);
  }
  return true;
}();

}  // namespace
