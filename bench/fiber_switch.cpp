// A bare switch to another fiber and back: the runtime's own switch (x86-64's or ARM64's),
// beside swapcontext, which the runtime would use on other processors. Each iteration is two
// switches; the other fiber does nothing but switch back.
#include <benchmark/benchmark.h>
#include <ucontext.h>

#include <memory>

#include "fiber.h"  // the runtime's switch (cpu_runtime/src)

namespace {

using cpu_runtime::detail::Fiber;
using cpu_runtime::detail::switch_fiber;

constexpr size_t kStackBytes = 16 * 1024;

struct RuntimePair {
  RuntimePair() {
    home.fresh = false;
    other.top = stack.get() + kStackBytes;
    other.main = &bounce;
  }
  static void bounce() {
    for (;;) switch_fiber(&running->other, &running->home);
  }

  std::unique_ptr<char[]> stack = std::make_unique<char[]>(kStackBytes);
  Fiber home;
  Fiber other;
  static inline thread_local RuntimePair* running = nullptr;
};

struct SwapcontextPair {
  SwapcontextPair() {
    getcontext(&other);
    other.uc_stack.ss_sp = stack.get();
    other.uc_stack.ss_size = kStackBytes;
    other.uc_link = nullptr;
    makecontext(&other, &bounce, 0);
  }
  static void bounce() {
    for (;;) swapcontext(&running->other, &running->home);
  }

  std::unique_ptr<char[]> stack = std::make_unique<char[]>(kStackBytes);
  ucontext_t home;
  ucontext_t other;
  static inline thread_local SwapcontextPair* running = nullptr;
};

void switch_runtime(benchmark::State& state) {
  RuntimePair pair;
  RuntimePair::running = &pair;
  for (auto _ : state) switch_fiber(&pair.home, &pair.other);
}

void switch_swapcontext(benchmark::State& state) {
  SwapcontextPair pair;
  SwapcontextPair::running = &pair;
  for (auto _ : state) swapcontext(&pair.home, &pair.other);
}

}  // namespace

BENCHMARK(switch_runtime)->Name("switch/runtime");
BENCHMARK(switch_swapcontext)->Name("switch/swapcontext");

BENCHMARK_MAIN();
