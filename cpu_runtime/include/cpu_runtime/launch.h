// Kernel launches on the CPU (execution control): the built-in coordinates and the launch entry
// point.
// Included by <cuda_runtime.h>; not meant to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/launch.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <atomic>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "cpu_runtime/isa.h"

struct cudaLaunchAttribute;  // no attribute is supported; numAttrs must be 0

struct cudaLaunchConfig_t {
  dim3 gridDim;
  dim3 blockDim;
  size_t dynamicSmemBytes;
  cudaStream_t stream;
  cudaLaunchAttribute* attrs;
  unsigned int numAttrs;
};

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

// Sets a built-in field by field. Clang copies a whole record with memcpy, and a built-in whose
// address goes to a call (a memcpy, or a function not yet inlined) may be anywhere, as far as its
// alias analysis knows: a kernel's byte stores might change it, so it stays in memory across them
// and the executor loop does not vectorise. A macro, so that no call ever takes the address.
#define CPU_RUNTIME_SET_BUILTIN(builtin, ...)    \
  do {                                           \
    const auto cpu_runtime_value_ = __VA_ARGS__; \
    builtin.x = cpu_runtime_value_.x;            \
    builtin.y = cpu_runtime_value_.y;            \
    builtin.z = cpu_runtime_value_.z;            \
  } while (false)

// A launch that passed validation.
struct Launch {
  dim3 grid;
  dim3 block;
  uint64_t blocks;  // grid.x * grid.y * grid.z
  // One-dimensional blocks whose x index, blockIdx.x * blockDim.x + threadIdx.x, fits an int.
  bool flat;
  // Set when kernel code faults, by whichever thread ran it; every worker then stops at its next
  // block.
  mutable std::atomic<bool> faulted{false};
  size_t dynamic_shared_bytes = 0;  // the launch's dynamicSmemBytes
  // Run the blocks of each range last first, and the threads of each block in reverse index
  // order (between barriers, where a block has them): the checking mode's second run.
  bool reversed = false;
};

// The block that this thread's executor loop runs, which the fault handler reads: one store per
// block. The fault report names it when a second run cannot tell which of its threads faulted,
// and the watchdog reads it from its own thread to see that a block is done.
inline thread_local std::atomic<uint64_t> running_block{0};

// The blocks [first, last) of a launch that a processor thread runs. Its executor loop reads them
// before each block, through this one copy: a block whose threads all wait for a block not yet
// begun hands those of the range on to another thread, and the range shrinks to the blocks run
// (last to the waiting block's end, or when the blocks run last first, first to its index).
struct BlockSpan {
  uint64_t first;
  uint64_t last;
};

// Runs the blocks of a launch's span; one instantiation per kernel.
using BlockRange = void (*)(const void* args, const Launch& launch, BlockSpan* blocks);

// A kernel parameter's type, which the checking mode's reports name.
struct ParamType {
  const char* name;     // as std::type_info spells it
  size_t element_size;  // what a pointer points to; 0 for a void pointer and for a non-pointer
  size_t size;          // the parameter's own bytes
  // Whether the parameter (a non-pointer) or what it points to (a pointer) may hold pointers
  // into device memory, which the checking mode follows to what the kernel may write.
  bool holds_pointers;
};

// Runs a thread of a block that a barrier or warp function took over, on a fiber of its own, and
// after it each thread that the runtime starts on that fiber; never returns.
using ThreadEntry = void (*)(const void* args, const Launch& launch, uint3 block, uint3 thread);
// Sets the kernel's source's threadIdx: a thread that the watchdog made give way may have it in
// memory, where the block's other threads wrote theirs meanwhile.
using SetThread = void (*)(uint3 thread);

// What the runtime needs to run one kernel.
struct KernelRun {
  const char* name;
  BlockRange fast;    // the executor loop, at the processor's level
  BlockRange traced;  // one thread at a time, telling the runtime which: finds a faulting thread
  ThreadEntry thread;
  SetThread set_thread;
  const void* args;  // the packed arguments
  // The arguments that are pointers (null for the others): the buffers the kernel may write.
  const void* const* pointers;
  size_t pointer_count;
  const void* const* values;  // where each argument lies in `args`
  const ParamType* params;    // each parameter's type, in the order of `pointers`
  // Whether this kernel's source was built to tell the runtime of each access its code makes.
  bool records_accesses;
};

// Validates the configuration, applies fault injection and runs the kernel, after the work that
// other host threads launched before it. Returns the launch call's status; a fault of the kernel
// becomes the device's pending fault.
cudaError_t submit(const cudaLaunchConfig_t* config, const KernelRun& run);

// The traced loop tells the runtime which thread comes next, which may skip it, and asks after
// each one that ran whether it wrote where it may not; false stops the loop. The coordinates go
// by value: taking the built-ins' addresses anywhere would stop the compiler keeping them in
// registers.
bool trace_thread(uint3 block, uint3 thread);
bool traced_thread_clean();

// One kernel thread. A direct call of the kernel (or of a chevron launch's call of it, below),
// which flattening always inlines; a call through std::apply would go through a function pointer
// that is known only after inlining.
template <auto Kernel, typename Args, size_t... I>
inline __attribute__((always_inline)) void call_kernel(const Args& args,
                                                       std::index_sequence<I...>) {
  (*Kernel)(std::get<I>(args)...);
}

template <auto Kernel, typename Args>
inline __attribute__((always_inline)) void call_kernel(const Args& args) {
  call_kernel<Kernel>(args, std::make_index_sequence<std::tuple_size_v<Args>>());
}

// Runs the threads of a taken-over block that have not yet returned, until all have.
void finish_block();

// The block and thread that a fiber runs next, once the one it ran has returned.
struct NextThread {
  uint3 block;
  uint3 thread;
};
NextThread next_thread_on_fiber();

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

// Notes the block whose threads this thread runs next, for the fault handler.
inline __attribute__((always_inline)) void note_running_block(uint64_t b) {
  running_block.store(b, std::memory_order_relaxed);
  // Stored before the block's threads run, whatever they touch.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The k-th of n indices, counting down when reversed.
inline unsigned nth_index(unsigned k, unsigned n, bool reversed) {
  return reversed ? n - 1 - k : k;
}

// Whether the span has a k-th block to run, which it has not if kernel code faulted. A hand-off
// moves only the end the blocks run towards (last, or first when they run last first), so the
// k-th block is the same before and after it.
inline __attribute__((always_inline)) bool more_blocks(const BlockSpan& blocks, uint64_t k,
                                                       const Launch& launch) {
  return k < blocks.last - blocks.first && !launch.faulted.load(std::memory_order_relaxed);
}
template <bool Reversed>
inline __attribute__((always_inline)) uint64_t nth_block(const BlockSpan& blocks, uint64_t k) {
  return Reversed ? blocks.last - 1 - k : blocks.first + k;
}

// The threads of one flat block, whose x indices are [lo, lo + blockDim.x), in index order or,
// when Reversed, in reverse. The loop counts the kernel's own index blockIdx.x * blockDim.x +
// threadIdx.x, as a signed value that cannot overflow: the compiler then folds the kernel's index
// to it, splits the loop at the kernel's bounds check and vectorises it.
template <auto Kernel, bool Reversed, typename Args>
inline __attribute__((always_inline)) void flat_block(const Args& args, int lo, int hi) {
  if (lo < 0 || hi < lo) __builtin_unreachable();  // launch.flat guarantees it
  // Reversed, the loop counts the index itself down, which GCC splits at the bounds check and
  // vectorises as it does the forward loop (an index computed from an upward count it does not).
  // GCC 12 still leaves scalar a reversed loop over interleaved fields, such as uchar3's x, y, z;
  // Clang vectorises it, reversing each vector, once its pass plugin has split it.
  for (int i = Reversed ? hi - 1 : lo; Reversed ? i >= lo : i < hi; Reversed ? --i : ++i) {
    CPU_RUNTIME_SET_BUILTIN(threadIdx,
                            uint3{static_cast<unsigned>(i) - static_cast<unsigned>(lo), 0, 0});
    call_kernel<Kernel>(args);
    if (block_taken) break;  // the rest of the block runs on fibers
  }
}

// The kernel's threads over blocks [first, last), in index order or, when Reversed, the blocks
// last first and the threads of each block in reverse: a separate instantiation, which leaves
// the forward loop as it was.
template <auto Kernel, typename Args, bool Reversed>
inline __attribute__((always_inline)) void block_loop(const void* packed, const Launch& launch,
                                                      BlockSpan* blocks) {
  // The level at_isa has just set, a constant here: each block sets it again after its fence.
  const Isa level = loop_isa;
  use_dynamic_shared(launch.dynamic_shared_bytes);
  // Local copies: the kernel's stores cannot reach them, so the compiler keeps them in registers.
  const Args args = *static_cast<const Args*>(packed);
  const dim3 grid = launch.grid;
  const dim3 block = launch.block;
  CPU_RUNTIME_SET_BUILTIN(blockDim, block);
  CPU_RUNTIME_SET_BUILTIN(gridDim, grid);
  block_taken = false;  // a fault may have left it set
  if (launch.flat && grid.y == 1 && grid.z == 1) {
    // What every program launches: a one-dimensional grid of flat blocks. A loop of its own, with
    // no block coordinates to divide out and nothing of the general case live across the
    // threads, so the thread loop has the registers to itself (sharing the loop below, it
    // spilled the kernel's pointers and values to the stack on every thread).
    for (uint64_t k = 0; more_blocks(*blocks, k, launch); ++k) {
      const uint64_t b = nth_block<Reversed>(*blocks, k);
      note_running_block(b);
      loop_isa = level;
      CPU_RUNTIME_SET_BUILTIN(blockIdx, uint3{static_cast<unsigned>(b), 0, 0});
      // Computed as the kernel computes it, from the built-ins, so the two fold together.
      const int lo = static_cast<int>(blockIdx.x * blockDim.x);
      flat_block<Kernel, Reversed>(args, lo, lo + static_cast<int>(blockDim.x));
      finish_taken_block();
    }
    return;
  }
  for (uint64_t k = 0; more_blocks(*blocks, k, launch); ++k) {
    const uint64_t b = nth_block<Reversed>(*blocks, k);
    note_running_block(b);
    loop_isa = level;
    CPU_RUNTIME_SET_BUILTIN(blockIdx, block_coordinates(b, grid));
    if (launch.flat) {
      const int lo = static_cast<int>(blockIdx.x * blockDim.x);
      flat_block<Kernel, Reversed>(args, lo, lo + static_cast<int>(blockDim.x));
      finish_taken_block();
      continue;
    }
    [&] {
      for (unsigned z = 0; z < block.z; ++z) {
        for (unsigned y = 0; y < block.y; ++y) {
          for (unsigned x = 0; x < block.x; ++x) {
            CPU_RUNTIME_SET_BUILTIN(
                threadIdx, uint3{nth_index(x, block.x, Reversed), nth_index(y, block.y, Reversed),
                                 nth_index(z, block.z, Reversed)});
            call_kernel<Kernel>(args);
            if (block_taken) return;  // the rest of the block runs on fibers
          }
        }
      }
    }();
    finish_taken_block();
  }
}

// Kernel sources built with CPU_RUNTIME_RECORDED_ACCESSES have every load, store and atomic
// function instrumented (-fsanitize=thread, calling the runtime's own hooks), which the checking
// mode records (src/access.h).
#ifdef CPU_RUNTIME_RECORDED_ACCESSES
constexpr bool kRecordsAccesses = true;
#else
constexpr bool kRecordsAccesses = false;
#endif

// The executor loop, compiled for every instruction-set level and run at the chosen one.
template <auto Kernel, typename Args>
void run_blocks(const void* packed, const Launch& launch, BlockSpan* blocks) {
  if (launch.reversed) {
    at_isa(isa(), [&] { block_loop<Kernel, Args, true>(packed, launch, blocks); });
    return;
  }
  at_isa(isa(), [&] { block_loop<Kernel, Args, false>(packed, launch, blocks); });
}

// Flattened too, so that every device function the kernel calls reads this source's built-ins.
template <auto Kernel, typename Args>
__attribute__((flatten)) void run_traced(const void* packed, const Launch& launch,
                                         BlockSpan* blocks) {
  use_dynamic_shared(launch.dynamic_shared_bytes);
  const Args args = *static_cast<const Args*>(packed);
  CPU_RUNTIME_SET_BUILTIN(blockDim, launch.block);
  CPU_RUNTIME_SET_BUILTIN(gridDim, launch.grid);
  block_taken = false;
  // The runtime checks the threads of a taken-over block itself, each time one stops.
  const auto block_clean = [&](uint3 block) {
    for (unsigned z = 0; z < launch.block.z; ++z) {
      for (unsigned y = 0; y < launch.block.y; ++y) {
        for (unsigned x = 0; x < launch.block.x; ++x) {
          const uint3 thread = {nth_index(x, launch.block.x, launch.reversed),
                                nth_index(y, launch.block.y, launch.reversed),
                                nth_index(z, launch.block.z, launch.reversed)};
          CPU_RUNTIME_SET_BUILTIN(threadIdx, thread);
          if (!trace_thread(block, thread)) continue;
          call_kernel<Kernel>(args);
          if (block_taken) return true;
          if (!traced_thread_clean()) return false;
        }
      }
    }
    return true;
  };
  // In index order, on this thread alone: the traced run hands no block on.
  for (uint64_t b = blocks->first; b < blocks->last; ++b) {
    note_running_block(b);
    const uint3 block = block_coordinates(b, launch.grid);
    CPU_RUNTIME_SET_BUILTIN(blockIdx, block);
    if (!block_clean(block)) return;
    finish_taken_block();
  }
}

// The threads of taken-over blocks that one fiber runs, one after another, compiled for the level
// the executor loop runs at. A loop, so that a thread's start costs its built-ins and no calls.
template <auto Kernel, typename Args>
void run_thread(const void* packed, const Launch& launch, uint3 block, uint3 thread) {
  use_dynamic_shared(launch.dynamic_shared_bytes);
  at_isa(isa(), [&] {
    const Args& args = *static_cast<const Args*>(packed);
    CPU_RUNTIME_SET_BUILTIN(blockDim, launch.block);
    CPU_RUNTIME_SET_BUILTIN(gridDim, launch.grid);
    NextThread next = {block, thread};
    for (;;) {
      CPU_RUNTIME_SET_BUILTIN(blockIdx, next.block);
      CPU_RUNTIME_SET_BUILTIN(threadIdx, next.thread);
      call_kernel<Kernel>(args);
      next = next_thread_on_fiber();
    }
  });
}

// A template of the kernel, so that it sets the threadIdx of the kernel's own source.
template <auto Kernel>
void set_thread_index(uint3 thread) {
  CPU_RUNTIME_SET_BUILTIN(threadIdx, thread);
}

// What a launch stores of its arguments: a kernel's parameters, or for a chevron launch's call
// (a pointer to a closure object) the arguments as they are, which the call converts.
template <typename F, typename... A>
struct KernelParams {
  using type = std::tuple<std::decay_t<A>...>;
};
template <typename... P, typename... A>
struct KernelParams<void (*)(P...), A...> {
  static_assert(sizeof...(P) == sizeof...(A), "wrong number of kernel arguments");
  using type = std::tuple<std::decay_t<P>...>;
};

// Whether a value of type T may hold a pointer: a type that holds one is aligned as one is, so
// int3 or uchar4 cannot. What void points to may be anything.
template <typename T>
constexpr bool may_hold_pointers() {
  if constexpr (std::is_void_v<T>) {
    return true;
  } else {
    return !std::is_arithmetic_v<T> && !std::is_enum_v<T> && alignof(T) >= alignof(void*);
  }
}

template <typename T>
ParamType param_type() {
  if constexpr (std::is_pointer_v<T>) {
    using E = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (std::is_void_v<E> || std::is_function_v<E>) {
      return {typeid(T).name(), 0, sizeof(T), std::is_void_v<E>};
    } else {
      return {typeid(T).name(), sizeof(E), sizeof(T), may_hold_pointers<E>()};
    }
  } else {
    return {typeid(T).name(), 0, sizeof(T), may_hold_pointers<T>()};
  }
}

template <typename T>
const void* pointer_or_null(const T& value) {
  if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) {
    // Through const volatile void, since a kernel may take a pointer to volatile memory.
    return const_cast<const void*>(static_cast<const volatile void*>(value));
  } else {
    return nullptr;
  }
}

// The kernel is a template argument, so each kernel gets its own executor loop and the
// compiler can inline the kernel body into it.
template <auto Kernel, typename... A>
cudaError_t launch(const char* name, const cudaLaunchConfig_t* config, A&&... a) {
  using Args = typename KernelParams<decltype(Kernel), A...>::type;
  const Args args(std::forward<A>(a)...);
  const void* pointers[sizeof...(A) + 1] = {};
  const void* values[sizeof...(A) + 1] = {};
  ParamType params[sizeof...(A) + 1] = {};
  std::apply(
      [&](const auto&... value) {
        size_t k = 0;
        ((params[k] = param_type<std::decay_t<decltype(value)>>(), values[k] = &value,
          pointers[k++] = pointer_or_null(value)),
         ...);
      },
      args);
  const KernelRun run = {name,
                         &run_blocks<Kernel, Args>,
                         &run_traced<Kernel, Args>,
                         &run_thread<Kernel, Args>,
                         &set_thread_index<Kernel>,
                         &args,
                         pointers,
                         sizeof...(A),
                         values,
                         params,
                         kRecordsAccesses};
  return submit(config, run);
}

// What the build's translation of a kernel source makes of kernel<<<grid, block, bytes,
// stream>>>(args): a generic lambda, called with chevron_config(grid, block, bytes, stream) and the
// arguments, that holds a static closure calling kernel(args...) and runs launch<&closure>. The
// kernel is chosen, and its template arguments deduced, as in that call, which nvcc's launch is;
// the closure is a compile-time constant, so the executor inlines it and the kernel as ever.
inline cudaLaunchConfig_t chevron_config(dim3 grid, dim3 block, size_t dynamic_shared_bytes = 0,
                                         cudaStream_t stream = 0) {
  cudaLaunchConfig_t config = {};
  config.gridDim = grid;
  config.blockDim = block;
  config.dynamicSmemBytes = dynamic_shared_bytes;
  config.stream = stream;
  return config;
}

// A launch argument written as 0 or NULL: a null pointer constant, which stays one only as
// the parameter's own type, so it goes as a value that becomes a null pointer or a zero.
struct NullOrZero {
  template <typename T, typename = std::enable_if_t<std::is_pointer_v<T> ||
                                                    std::is_arithmetic_v<T> || std::is_enum_v<T>>>
  constexpr operator T() const {
    return T();
  }
};

}  // namespace cpu_runtime::detail

// A program built to be checked (cucc --check, CPU_RUNTIME_RECORD_ACCESSES) tells the runtime so:
// its check is then on unless CPU_RUNTIME_CHECK says otherwise. Weak, as every kernel source of
// the program defines it.
#ifdef CPU_RUNTIME_CHECKED_PROGRAM
extern "C" __attribute__((weak)) const bool cpu_runtime_checked_program = true;
#endif

// The real runtime's variadic launch, cudaLaunchKernelEx(&config, kernel, args...). A macro, so
// that the kernel's name becomes a template argument.
#define cudaLaunchKernelEx(config, kernel, ...) \
  ::cpu_runtime::detail::launch<kernel>(#kernel, config, ##__VA_ARGS__)
