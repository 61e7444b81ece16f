// Kernels that cooperate (cooperating_kernels.cu): a block reduction of ints in static shared
// memory, as a first course teaches it, and a histogram of bytes in shared memory with atomics,
// merged into the global one.
// Beside them, the fiber-per-thread design that the runtime's barriers are set against.
#include <ucontext.h>

#include <memory>
#include <vector>

#include "bench.h"
#include "launchers.h"
#include "reduce_block.h"

namespace {

using namespace bench;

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
      get_context(&threads_[t]);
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

  // getcontext may return twice, as far as the compiler knows: called in a function of its own,
  // so that none of the caller's variables are live across it.
  __attribute__((noinline)) static void get_context(ucontext_t* context) { getcontext(context); }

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

const Registration registration([] {
  // Sizes as powers of two. The swapcontext design is timed on a sixteenth of the data: its
  // cost is per thread and barrier, which the counter gives.
  add("barriers/runtime", barriers_runtime)->Arg(32)->Arg(256)->Arg(1024);
  add("reduce/runtime", reduce_runtime)->Arg(22);
  add_checked("reduce/checked", reduce_runtime)->Arg(22);
  add("reduce/native", reduce_native)->Arg(22);
  add("reduce/swapcontext", reduce_swapcontext)->Arg(18);
  add("histogram/runtime", histogram_runtime)->Arg(22);
  add("histogram/native", histogram_native)->Arg(22);
});

}  // namespace
