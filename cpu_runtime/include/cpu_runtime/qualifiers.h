// The qualifiers of kernel code, as the host compiler reads them. Included by <cuda_runtime.h>;
// not meant to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/qualifiers.h is a part of <cuda_runtime.h>: include that instead"
#endif

// A kernel must be launched from the source that defines it: the built-in coordinates are per
// source (see cpu_runtime/launch.h), and internal linkage turns a launch from elsewhere into a
// build error instead of a kernel that reads the wrong coordinates.
#define __global__ static
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
// One copy per processor thread is one per block: all threads of a block run on the processor
// thread that runs the block, and the copy outlives the block, so its contents are undefined when
// the next block starts, as on a GPU. Its size is not counted against the device's limit.
#define __shared__ static thread_local
// A __constant__ variable is one more variable of the program's, told from a __device__ one by
// this alignment, which CPU_RUNTIME_SYMBOL reads to name it in reports (symbols.h). Kernels may
// read both kinds and write __device__ ones.
#define CPU_RUNTIME_CONSTANT_ALIGNMENT 256
#define __constant__ __attribute__((aligned(CPU_RUNTIME_CONSTANT_ALIGNMENT)))

// What the cpu back end does not provide fails to build with a message that names it.
#define CPU_RUNTIME_PRAGMA(text) _Pragma(#text)
#define __managed__ \
  CPU_RUNTIME_PRAGMA(GCC error "__managed__ memory is not supported by the cpu back end")
