// What every program shares: the checks that runtime statuses pass through, the launch
// geometry rule and the launch settings of a launcher.
#pragma once

#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Evaluates the runtime call once; on failure reports the check's own file and line and ends
// the process with status 1.
#define CUDA_CHECK(call)                                                                     \
  do {                                                                                       \
    const cudaError_t cuda_check_status_ = (call);                                           \
    if (cuda_check_status_ != cudaSuccess) {                                                 \
      std::fprintf(stderr, "Cuda error in file '%s' in line %i : %s.\n", __FILE__, __LINE__, \
                   cudaGetErrorString(cuda_check_status_));                                  \
      std::exit(EXIT_FAILURE);                                                               \
    }                                                                                        \
  } while (0)

// Reads (and so clears) the runtime's last error; on failure reports it with `message`.
#define CUDA_CHECK_LAST(message)                                                                  \
  do {                                                                                            \
    const cudaError_t cuda_check_status_ = cudaGetLastError();                                    \
    if (cuda_check_status_ != cudaSuccess) {                                                      \
      std::fprintf(stderr, "Cuda error: %s in file '%s' in line %i : %s.\n", (message), __FILE__, \
                   __LINE__, cudaGetErrorString(cuda_check_status_));                             \
      std::exit(EXIT_FAILURE);                                                                    \
    }                                                                                             \
  } while (0)

// Blocks needed to give each of n elements one thread: n / threads rounded up, in unsigned
// arithmetic.
inline unsigned blocks_for(unsigned n, unsigned threads) {
  return n / threads + (n % threads != 0 ? 1u : 0u);
}

// A launch on the default stream with no dynamic shared memory.
inline cudaLaunchConfig_t default_launch(dim3 grid, dim3 block) {
  cudaLaunchConfig_t config = {};
  config.gridDim = grid;
  config.blockDim = block;
  return config;
}

// Declares `name`, the kernel's dynamic shared memory as an array of `type`, as long as the
// launch's dynamicSmemBytes say. One declaration per kernel.
#ifdef __CUDACC__
#define DYNAMIC_SHARED(type, name) extern __shared__ type name[]
#else
#define DYNAMIC_SHARED(type, name)                                                    \
  static_assert(alignof(type) <= 16, "dynamic shared memory is aligned to 16 bytes"); \
  type* const name = reinterpret_cast<type*>(::cpu_runtime::detail::dynamic_shared_memory)
#endif

// Single-precision square root as the device computes it: the fast approximate instruction on
// the GPU, the correctly rounded root (well within the approximation's error) on the CPU.
__device__ __forceinline__ float approx_sqrtf(float x) {
#ifdef __CUDA_ARCH__
  float root;
  asm("sqrt.approx.f32 %0, %1;" : "=f"(root) : "f"(x));
  return root;
#else
  return __builtin_sqrtf(x);
#endif
}

// Single-precision float to unsigned 32-bit integer as the GPU converts it (cvt.rzi.u32.f32):
// truncated toward zero, negative values and NaN give 0, values of 2^32 or more 4294967295.
// C++ leaves a conversion out of range undefined, so the CPU version converts only values in
// range, with the language's own conversion, which each instruction-set level the executor
// builds the loop for lowers with its own instructions: at x86-64-v4 the processor's unsigned
// truncating conversion (vcvttps2udq), at x86-64-v3 and baseline, which have none, the signed
// one with the top binade moved down by 2^31. The range tests compare the float's bits as
// integers: with float comparisons the compiler carried them to the bytes as masks, and the
// blend's loop took a third more instructions at both levels.
__device__ __forceinline__ unsigned gpu_float_to_uint(float x) {
#ifdef __CUDA_ARCH__
  return __float2uint_rz(x);
#else
  int bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Non-negative floats order as their bits do: 0x4F800000 is 2^32 and 0x7F800000 infinity;
  // above it lie the NaNs. Negative values (and NaNs with the sign bit) become +0.
  const int b = bits > 0 ? bits : 0;
  float clamped;
  std::memcpy(&clamped, &b, sizeof clamped);
  return b < 0x4F800000 ? static_cast<unsigned>(clamped) : b <= 0x7F800000 ? 0xFFFFFFFFu : 0u;
#endif
}
