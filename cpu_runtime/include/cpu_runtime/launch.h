// Kernel launches on the CPU: the built-in coordinates and the launch entry point.
// Included by <cuda_runtime.h>; not meant to be included on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

// One copy per worker thread, set by the executor before it runs each kernel thread.
#ifdef __OPTIMIZE__
// Internal linkage, with no address ever taken, tells the compiler that the kernel's own stores
// cannot reach them, so it keeps them in registers across the thread loop. Each source has its
// own copy, which is sound because the executor inlines every function the kernel calls.
#define CPU_RUNTIME_BUILTIN static thread_local
#else
// Unoptimised code calls an inline helper shared by several sources out of line, and the linker
// keeps one of its copies for the whole program, so every source must read the same built-ins.
#define CPU_RUNTIME_BUILTIN inline thread_local
#endif
CPU_RUNTIME_BUILTIN uint3 threadIdx;
CPU_RUNTIME_BUILTIN uint3 blockIdx;
CPU_RUNTIME_BUILTIN dim3 blockDim;
CPU_RUNTIME_BUILTIN dim3 gridDim;
#undef CPU_RUNTIME_BUILTIN

namespace cpu_runtime::detail {

// A launch that passed validation.
struct Launch {
  const char* kernel;  // its name, for messages
  dim3 grid;
  dim3 block;
  uint64_t blocks;  // grid.x * grid.y * grid.z
  // One-dimensional blocks whose x index, blockIdx.x * blockDim.x + threadIdx.x, fits an int.
  bool flat;
  // Set when kernel code faults; every worker then stops at its next block.
  std::atomic<bool> faulted{false};
};

// Runs blocks [first, last) of a launch; one instantiation per kernel.
using BlockRange = void (*)(const void* args, const Launch& launch, uint64_t first, uint64_t last);

// Validates a configuration and applies fault injection. Returns the launch call's status and
// tells whether the kernel body is to run.
cudaError_t begin_launch(const cudaLaunchConfig_t* config, Launch* launch, bool* run);

// Runs every block of the launch on the worker pool and returns when all have finished. A memory
// fault in the kernel aborts the launch and becomes the device's pending fault.
void execute(Launch& launch, BlockRange range, const void* args);

// Flattened, so that the kernel and everything it calls are inlined into the thread loop.
template <auto Kernel, typename Args>
__attribute__((flatten)) void run_blocks(const void* packed, const Launch& launch, uint64_t first,
                                         uint64_t last) {
  // Local copies: the kernel's stores cannot reach them, so the compiler keeps them in registers.
  const Args args = *static_cast<const Args*>(packed);
  const dim3 grid = launch.grid;
  const dim3 block = launch.block;
  blockDim = block;
  gridDim = grid;
  for (uint64_t b = first; b < last && !launch.faulted.load(std::memory_order_relaxed); ++b) {
    const unsigned bx = static_cast<unsigned>(b % grid.x);
    blockIdx = {bx, static_cast<unsigned>(b / grid.x % grid.y),
                static_cast<unsigned>(b / (uint64_t{grid.x} * grid.y))};
    if (launch.flat) {
      // The loop counts the kernel's own index blockIdx.x * blockDim.x + threadIdx.x, as a
      // signed value that cannot overflow: the compiler then folds the kernel's index to it,
      // splits the loop at the kernel's bounds check and vectorises it.
      // Computed as the kernel computes it, from the built-ins, so the two fold together.
      const int lo = static_cast<int>(blockIdx.x * blockDim.x);
      const int hi = lo + static_cast<int>(blockDim.x);
      if (lo < 0 || hi < lo) __builtin_unreachable();  // launch.flat guarantees it
      for (int i = lo; i < hi; ++i) {
        threadIdx = {static_cast<unsigned>(i) - static_cast<unsigned>(lo), 0, 0};
        std::apply(Kernel, args);
      }
      continue;
    }
    for (unsigned z = 0; z < block.z; ++z) {
      for (unsigned y = 0; y < block.y; ++y) {
        for (unsigned x = 0; x < block.x; ++x) {
          threadIdx = {x, y, z};
          std::apply(Kernel, args);
        }
      }
    }
  }
}

template <typename F>
struct KernelParams;
template <typename... P>
struct KernelParams<void (*)(P...)> {
  using type = std::tuple<std::decay_t<P>...>;
};

// The kernel is a template argument, so each kernel gets its own executor loop and the
// compiler can inline the kernel body into it.
template <auto Kernel, typename... A>
cudaError_t launch(const char* name, const cudaLaunchConfig_t* config, A&&... a) {
  using Args = typename KernelParams<decltype(Kernel)>::type;
  static_assert(std::tuple_size_v<Args> == sizeof...(A), "wrong number of kernel arguments");
  Launch launch;
  launch.kernel = name;
  bool run = false;
  const cudaError_t status = begin_launch(config, &launch, &run);
  if (run) {
    const Args args(std::forward<A>(a)...);
    execute(launch, &run_blocks<Kernel, Args>, &args);
  }
  return status;
}

}  // namespace cpu_runtime::detail

// The real runtime's variadic launch, cudaLaunchKernelEx(&config, kernel, args...). A macro, so
// that the kernel's name becomes a template argument.
#define cudaLaunchKernelEx(config, kernel, ...) \
  ::cpu_runtime::detail::launch<kernel>(#kernel, config, ##__VA_ARGS__)
