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
#define DYNAMIC_SHARED(type, name) type* const name = ::cpu_runtime::detail::dynamic_shared<type, 0>()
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
// C++ leaves a conversion out of range undefined, and each instruction-set level would give its
// own bytes. The CPU version works on the bits with integer comparisons only: a float
// comparison may trap, so the compiler would not evaluate it unconditionally, and a loop around
// the conversion would not vectorise.
__device__ __forceinline__ unsigned gpu_float_to_uint(float x) {
#ifdef __CUDA_ARCH__
  return __float2uint_rz(x);
#else
  int bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Non-negative floats order as their bits do: 0x4F000000 is 2^31, 0x4F800000 is 2^32 and
  // 0x7F800000 infinity; above it lie the NaNs. Negative values and NaNs become +0.
  const int b = bits > 0 ? bits : 0;
  // Below 2^31 the signed conversion is exact; the value converted is clamped below 2^31.
  const int below_bits = b < 0x4F000000 ? b : 0x4EFFFFFF;
  float below;
  std::memcpy(&below, &below_bits, sizeof below);
  const unsigned low = static_cast<unsigned>(static_cast<int>(below));
  // [2^31, 2^32) is one binade, whose integers are its 24-bit significands shifted left by 8.
  const unsigned high = (static_cast<unsigned>(b) << 8) | 0x80000000u;
  return b < 0x4F000000 ? low : b < 0x4F800000 ? high : b <= 0x7F800000 ? 0xFFFFFFFFu : 0u;
#endif
}
