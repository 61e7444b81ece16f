// Kernel launches on the CPU: the built-in coordinates and the launch entry point.
// Included by <cuda_runtime.h>; not meant to be included on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cpu_runtime/isa.h"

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

namespace cpu_runtime::detail {

// Set by a barrier or warp function, which takes the rest of the block over (cooperation.h);
// the executor loop then hands the block to the runtime when the thread that set it returns. As
// the built-ins, so that the compiler knows it stays false in a source whose kernels never set it.
CPU_RUNTIME_BUILTIN bool block_taken;
#undef CPU_RUNTIME_BUILTIN

// A launch that passed validation.
struct Launch {
  dim3 grid;
  dim3 block;
  uint64_t blocks;  // grid.x * grid.y * grid.z
  // One-dimensional blocks whose x index, blockIdx.x * blockDim.x + threadIdx.x, fits an int.
  bool flat;
  // Set when kernel code faults; every worker then stops at its next block.
  std::atomic<bool> faulted{false};
  // Run the threads of each block in reverse index order between barriers.
  bool reversed = false;
};

// Runs blocks [first, last) of a launch; one instantiation per kernel.
using BlockRange = void (*)(const void* args, const Launch& launch, uint64_t first, uint64_t last);

// Runs one thread of a block that a barrier or warp function took over, on a fiber of its own.
using ThreadEntry = void (*)(const void* args, const Launch& launch, uint3 block, uint3 thread);

// What the runtime needs to run one kernel.
struct KernelRun {
  const char* name;
  BlockRange fast;    // the executor loop, at the processor's level
  BlockRange traced;  // one thread at a time, telling the runtime which: finds a faulting thread
  ThreadEntry thread;
  const void* args;  // the packed arguments
  // The arguments that are pointers (null for the others): the buffers the kernel may write.
  const void* const* pointers;
  size_t pointer_count;
};

// Validates the configuration, applies fault injection and runs the kernel, after the work that
// other host threads launched before it. Returns the launch call's status; a fault of the kernel
// becomes the device's pending fault.
cudaError_t submit(const cudaLaunchConfig_t* config, const KernelRun& run);

// The traced loop tells the runtime which thread runs next, and asks after each one whether it
// wrote where it may not; false stops the loop. The coordinates go by value: taking the
// built-ins' addresses anywhere would stop the compiler keeping them in registers.
void trace_thread(uint3 block, uint3 thread);
bool traced_thread_clean();

// One kernel thread. A direct call of the kernel, which flattening always inlines; a call through
// std::apply would go through a function pointer that is known only after inlining.
template <auto Kernel, typename Args, size_t... I>
inline __attribute__((always_inline)) void call_kernel(const Args& args,
                                                       std::index_sequence<I...>) {
  Kernel(std::get<I>(args)...);
}

template <auto Kernel, typename Args>
inline __attribute__((always_inline)) void call_kernel(const Args& args) {
  call_kernel<Kernel>(args, std::make_index_sequence<std::tuple_size_v<Args>>());
}

// Runs the threads of a taken-over block that have not yet returned, until all have.
void finish_block();

// After the executor loops' threads of a block: if a barrier or warp function of one of them took
// the block over (and ended the loop there), runs the rest of the block. In a source whose
// kernels never set block_taken the compiler knows it stays false and drops the loops' test, so
// they vectorise as before; GCC 12 does not vectorise the loops of a source that holds a kernel
// that sets it.
inline __attribute__((always_inline)) void finish_taken_block() {
  if (!block_taken) return;
  finish_block();
  block_taken = false;
}

// The coordinates of the b-th block, x fastest.
inline uint3 block_coordinates(uint64_t b, const dim3& grid) {
  return {static_cast<unsigned>(b % grid.x), static_cast<unsigned>(b / grid.x % grid.y),
          static_cast<unsigned>(b / (uint64_t{grid.x} * grid.y))};
}

// The kernel's threads over blocks [first, last), in index order.
template <auto Kernel, typename Args>
inline __attribute__((always_inline)) void block_loop(const void* packed, const Launch& launch,
                                                      uint64_t first, uint64_t last) {
  // Local copies: the kernel's stores cannot reach them, so the compiler keeps them in registers.
  const Args args = *static_cast<const Args*>(packed);
  const dim3 grid = launch.grid;
  const dim3 block = launch.block;
  blockDim = block;
  gridDim = grid;
  block_taken = false;  // a fault may have left it set
  for (uint64_t b = first; b < last && !launch.faulted.load(std::memory_order_relaxed); ++b) {
    blockIdx = block_coordinates(b, grid);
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
        call_kernel<Kernel>(args);
        if (block_taken) break;  // the rest of the block runs on fibers
      }
      finish_taken_block();
      continue;
    }
    [&] {
      for (unsigned z = 0; z < block.z; ++z) {
        for (unsigned y = 0; y < block.y; ++y) {
          for (unsigned x = 0; x < block.x; ++x) {
            threadIdx = {x, y, z};
            call_kernel<Kernel>(args);
            if (block_taken) return;
          }
        }
      }
    }();
    finish_taken_block();
  }
}

// The executor loop, compiled for every instruction-set level and run at the chosen one.
template <auto Kernel, typename Args>
void run_blocks(const void* packed, const Launch& launch, uint64_t first, uint64_t last) {
  at_isa(isa(), [&] { block_loop<Kernel, Args>(packed, launch, first, last); });
}

// Flattened too, so that every device function the kernel calls reads this source's built-ins.
template <auto Kernel, typename Args>
__attribute__((flatten)) void run_traced(const void* packed, const Launch& launch, uint64_t first,
                                         uint64_t last) {
  const Args args = *static_cast<const Args*>(packed);
  blockDim = launch.block;
  gridDim = launch.grid;
  block_taken = false;
  // The runtime checks the threads of a taken-over block itself, each time one stops.
  const auto block_clean = [&] {
    for (unsigned z = 0; z < launch.block.z; ++z) {
      for (unsigned y = 0; y < launch.block.y; ++y) {
        for (unsigned x = 0; x < launch.block.x; ++x) {
          threadIdx = {x, y, z};
          trace_thread(blockIdx, threadIdx);
          call_kernel<Kernel>(args);
          if (block_taken) return true;
          if (!traced_thread_clean()) return false;
        }
      }
    }
    return true;
  };
  for (uint64_t b = first; b < last; ++b) {
    blockIdx = block_coordinates(b, launch.grid);
    if (!block_clean()) return;
    finish_taken_block();
  }
}

// A thread of a taken-over block, compiled for the level the executor loop runs at.
template <auto Kernel, typename Args>
void run_thread(const void* packed, const Launch& launch, uint3 block, uint3 thread) {
  at_isa(isa(), [&] {
    blockDim = launch.block;
    gridDim = launch.grid;
    blockIdx = block;
    threadIdx = thread;
    call_kernel<Kernel>(*static_cast<const Args*>(packed));
  });
}

template <typename F>
struct KernelParams;
template <typename... P>
struct KernelParams<void (*)(P...)> {
  using type = std::tuple<std::decay_t<P>...>;
};

template <typename T>
const void* pointer_or_null(const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    return value;
  } else {
    return nullptr;
  }
}

// The kernel is a template argument, so each kernel gets its own executor loop and the
// compiler can inline the kernel body into it.
template <auto Kernel, typename... A>
cudaError_t launch(const char* name, const cudaLaunchConfig_t* config, A&&... a) {
  using Args = typename KernelParams<decltype(Kernel)>::type;
  static_assert(std::tuple_size_v<Args> == sizeof...(A), "wrong number of kernel arguments");
  const Args args(std::forward<A>(a)...);
  const void* pointers[sizeof...(A) + 1] = {};
  std::apply(
      [&](const auto&... value) {
        size_t k = 0;
        ((pointers[k++] = pointer_or_null(value)), ...);
      },
      args);
  const KernelRun run = {name,
                         &run_blocks<Kernel, Args>,
                         &run_traced<Kernel, Args>,
                         &run_thread<Kernel, Args>,
                         &args,
                         pointers,
                         sizeof...(A)};
  return submit(config, run);
}

}  // namespace cpu_runtime::detail

// The real runtime's variadic launch, cudaLaunchKernelEx(&config, kernel, args...). A macro, so
// that the kernel's name becomes a template argument.
#define cudaLaunchKernelEx(config, kernel, ...) \
  ::cpu_runtime::detail::launch<kernel>(#kernel, config, ##__VA_ARGS__)
