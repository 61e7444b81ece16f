// Instruction-set levels: one binary holds each kernel's executor loop built for several levels,
// and the runtime runs the best one that the processor supports (or CPU_RUNTIME_ISA names).
// Included by <cuda_runtime.h>; benchmarks use at_isa for their own loops, so that they compare
// like with like.
#pragma once

namespace cpu_runtime {

// Best last. Every level is built on every x86-64 build; other processors have only baseline.
enum class Isa { kBaseline, kX86_64_V3, kX86_64_V4 };
constexpr int kIsaCount = 3;

// The level the kernels run at, chosen once.
Isa isa();
// Its name as CPU_RUNTIME_ISA spells it.
const char* isa_name(Isa level);
// Whether this processor can run code of that level.
bool isa_supported(Isa level);

namespace detail {

// The level of the loop that this thread runs, for a helper whose cheapest form differs by level:
// at_isa sets it before the loop, and the executor sets it again in front of each block's threads.
// Inside a loop built for a level the compiler folds it to that level (as with the built-ins,
// internal linkage lets it see that no kernel store reaches it). Code anywhere else reads
// whichever level was set last, so the forms of a helper must give the same results.
#ifdef __OPTIMIZE__
static thread_local Isa loop_isa = Isa::kBaseline;
#else
inline thread_local Isa loop_isa = Isa::kBaseline;
#endif

#if defined(__x86_64__)
#define CPU_RUNTIME_AT_V3 __attribute__((target("arch=x86-64-v3")))
#define CPU_RUNTIME_AT_V4 __attribute__((target("arch=x86-64-v4")))
#else
#define CPU_RUNTIME_AT_V3
#define CPU_RUNTIME_AT_V4
#endif

// f() compiled for one level: flattening inlines f and everything it calls, so the whole loop
// is generated for that level.
template <typename F>
__attribute__((flatten)) void at_baseline(const F& f) {
  loop_isa = Isa::kBaseline;
  f();
}
template <typename F>
__attribute__((flatten)) CPU_RUNTIME_AT_V3 void at_v3(const F& f) {
  loop_isa = Isa::kX86_64_V3;
  f();
}
template <typename F>
__attribute__((flatten)) CPU_RUNTIME_AT_V4 void at_v4(const F& f) {
  loop_isa = Isa::kX86_64_V4;
  f();
}

#undef CPU_RUNTIME_AT_V3
#undef CPU_RUNTIME_AT_V4

}  // namespace detail

// Runs f() as compiled for `level`.
template <typename F>
void at_isa(Isa level, const F& f) {
  switch (level) {
    case Isa::kX86_64_V4:
      return detail::at_v4(f);
    case Isa::kX86_64_V3:
      return detail::at_v3(f);
    case Isa::kBaseline:
      break;
  }
  detail::at_baseline(f);
}

}  // namespace cpu_runtime
