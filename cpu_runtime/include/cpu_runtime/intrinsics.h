// The floating-point intrinsics of device code: the fast approximations (__expf, __sinf, ...),
// the arithmetic of a chosen rounding (__fadd_rz, __fmul_ru, __dsqrt_rd, ...), conversions with
// the GPU's rounding, saturation and NaN rules, and the reinterpretations of bits. Included by
// <cuda_runtime.h>; not meant to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/intrinsics.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "cpu_runtime/isa.h"
#include "cpu_runtime/math.h"

namespace cpu_runtime::detail {

// Rounding directions as the intrinsics' suffixes name them.
enum class Rounding { kNearest, kTowardZero, kUp, kDown };

constexpr int fenv_rounding(Rounding r) {
  return r == Rounding::kTowardZero ? FE_TOWARDZERO
         : r == Rounding::kUp       ? FE_UPWARD
         : r == Rounding::kDown     ? FE_DOWNWARD
                                    : FE_TONEAREST;
}

template <typename T>
inline __attribute__((always_inline)) T through_volatile(T x) {
  volatile T v = x;
  return v;
}

// op(x...) rounded in direction R. To nearest it is the plain operation (contraction is off,
// so it is never fused with another). Otherwise the processor's rounding mode is set around
// that one operation and put back; its operands and result pass through volatile objects, so
// the compiler (which assumes the default mode) can neither fold the operation nor move it out
// of the mode's reach.
template <Rounding R, typename Op, typename... T>
inline __attribute__((always_inline)) auto rounded(Op op, T... x) {
  if constexpr (R == Rounding::kNearest) {
    return op(x...);
  } else {
    const int saved = std::fegetround();
    std::fesetround(fenv_rounding(R));
    const auto result = through_volatile(op(through_volatile(x)...));
    std::fesetround(saved);
    return result;
  }
}

// x rounded to an integer in direction R, as the floating-point type.
template <Rounding R, typename F>
inline __attribute__((always_inline)) F integral(F x) {
  if constexpr (R == Rounding::kNearest) return std::rint(x);  // ties to even: the default mode
  if constexpr (R == Rounding::kTowardZero) return std::trunc(x);
  if constexpr (R == Rounding::kUp) return std::ceil(x);
  if constexpr (R == Rounding::kDown) return std::floor(x);
}

// An integral value of F converted to integer type I as the GPU converts: saturated to I's
// range. A NaN gives `nan` (0 for a float to a 32-bit integer, the lowest bit pattern with the
// top bit set otherwise).
template <typename I, typename F>
inline __attribute__((always_inline)) I saturated(F v, I nan) {
  constexpr F top = F(uint64_t{1} << (std::numeric_limits<I>::digits - 1)) * F(2);  // 2^digits
  if (v != v) return nan;
  if (v >= top) return std::numeric_limits<I>::max();
  if (std::is_signed_v<I> ? v <= -top : v <= F(0)) return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}

template <typename I, typename F>
constexpr I nan_result() {
  if constexpr (std::is_same_v<F, float> && sizeof(I) == 4) return 0;
  return static_cast<I>(uint64_t{1} << (sizeof(I) * 8 - 1));
}

template <typename I, Rounding R, typename F>
inline __attribute__((always_inline)) I to_integer(F x) {
  return saturated<I>(integral<R>(x), nan_result<I, F>());
}

// __float2uint_rz with one signed conversion and every range fixed in float before it: below 2^31
// the value clamped at zero (negative values and NaN give +0); from 2^31 to 2^32 the value less
// 2^32, exact there (those floats are multiples of 256), whose signed result is the unsigned one
// less 2^32; from 2^32 on -1, whose signed result is 4294967295 less 2^32. The cheaper form at
// x86-64-v3, which has no unsigned conversion: its vectorised loops narrow what follows a
// conversion to the width stored, so an unsigned result assembled after the conversion would
// pack its masks down with the data.
inline __attribute__((always_inline)) unsigned float_to_uint_by_signed(float x) {
  const float clamped = x > 0.0f ? x : 0.0f;
  // Negative below 2^32; from there on, -1's bits in its place.
  const int difference = __builtin_bit_cast(int, x - 4294967296.0f);
  const int high = difference < 0 ? difference : __builtin_bit_cast(int, -1.0f);
  const float in_range = x >= 2147483648.0f ? __builtin_bit_cast(float, high) : clamped;
  return static_cast<unsigned>(static_cast<int>(in_range));
}

// __float2uint_rz. C++ leaves a conversion out of range undefined, so only values in range are
// converted, with the language's own conversion, which each instruction-set level the executor
// builds a loop for lowers with its own instructions: at x86-64-v4 the processor's unsigned
// truncating conversion (vcvttps2udq), at baseline, which has none, the signed one with the top
// binade moved down by 2^31; x86-64-v3 takes the form above. The range tests compare the float's
// bits as integers: a float comparison may trap, so the compiler would not evaluate it
// unconditionally, and it carried float comparisons to the bytes as masks (the blend's loop took
// a third more instructions at both levels). Clang 14 to 16 take the form above at baseline too:
// their loop for the form below holds more values than the baseline's 16 vector registers, and
// spills (the blend took 1.2 times GCC's time, and 0.9 with it); Clang 19's loop for the form
// above is the slower one.
inline __attribute__((always_inline)) unsigned float_to_uint_toward_zero(float x) {
#if defined(__clang__) && __clang_major__ < 17
  if (loop_isa == Isa::kBaseline) return float_to_uint_by_signed(x);
#endif
  if (loop_isa == Isa::kX86_64_V3) return float_to_uint_by_signed(x);
  const int bits = __builtin_bit_cast(int, x);
  // Non-negative floats order as their bits do: 0x4F800000 is 2^32 and 0x7F800000 infinity;
  // above it lie the NaNs. Negative values (and NaNs with the sign bit) become +0.
  const int b = bits > 0 ? bits : 0;
  const float clamped = __builtin_bit_cast(float, b);
  return b < 0x4F800000 ? static_cast<unsigned>(clamped) : b <= 0x7F800000 ? 0xFFFFFFFFu : 0u;
}

}  // namespace cpu_runtime::detail

// The fast approximations. The GPU's error bounds for these are wide (they are derived from its
// approximate instructions); the C library's functions are well inside them. __powf is
// 2^(y log2 x) as on the GPU, so a negative x gives NaN. The C library declares functions of
// these names that it does not export: these are their definitions, with C linkage to match.
extern "C" {
__device__ inline float __expf(float x) noexcept { return expf(x); }
__device__ inline float __exp10f(float x) noexcept { return exp10f(x); }
__device__ inline float __logf(float x) noexcept { return logf(x); }
__device__ inline float __log2f(float x) noexcept { return log2f(x); }
__device__ inline float __log10f(float x) noexcept { return log10f(x); }
__device__ inline float __sinf(float x) noexcept { return sinf(x); }
__device__ inline float __cosf(float x) noexcept { return cosf(x); }
__device__ inline float __tanf(float x) noexcept { return tanf(x); }
__device__ inline void __sincosf(float x, float* s, float* c) noexcept { sincosf(x, s, c); }
__device__ inline float __powf(float x, float y) noexcept { return exp2f(y * log2f(x)); }
}

// x / y, except that a divisor of magnitude in (2^126, 2^128) gives 0 (NaN for an infinite x),
// as on the GPU.
__device__ inline float __fdividef(float x, float y) {
  if (std::fabs(y) > 0x1p126f && std::fabs(y) < INFINITY) return std::isinf(x) ? NAN : 0.0f;
  return x / y;
}
// Clamped to [0, 1]; NaN gives 0.
__device__ inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : x > 0.0f ? x : 0.0f; }

// Arithmetic in each rounding direction: _rn to nearest even, _rz toward zero, _ru up, _rd down.
#define CPU_RUNTIME_ROUNDED(suffix, R)                                                             \
  __device__ inline float __fadd_##suffix(float x, float y) {                                      \
    return cpu_runtime::detail::rounded<R>([](float a, float b) { return a + b; }, x, y);          \
  }                                                                                                \
  __device__ inline float __fsub_##suffix(float x, float y) {                                      \
    return cpu_runtime::detail::rounded<R>([](float a, float b) { return a - b; }, x, y);          \
  }                                                                                                \
  __device__ inline float __fmul_##suffix(float x, float y) {                                      \
    return cpu_runtime::detail::rounded<R>([](float a, float b) { return a * b; }, x, y);          \
  }                                                                                                \
  __device__ inline float __fdiv_##suffix(float x, float y) {                                      \
    return cpu_runtime::detail::rounded<R>([](float a, float b) { return a / b; }, x, y);          \
  }                                                                                                \
  __device__ inline float __frcp_##suffix(float x) {                                               \
    return cpu_runtime::detail::rounded<R>([](float a) { return 1.0f / a; }, x);                   \
  }                                                                                                \
  __device__ inline float __fsqrt_##suffix(float x) {                                              \
    return cpu_runtime::detail::rounded<R>([](float a) { return __builtin_sqrtf(a); }, x);         \
  }                                                                                                \
  __device__ inline float __fmaf_##suffix(float x, float y, float z) {                             \
    return cpu_runtime::detail::rounded<R>(                                                        \
        [](float a, float b, float c) { return __builtin_fmaf(a, b, c); }, x, y, z);               \
  }                                                                                                \
  __device__ inline double __dadd_##suffix(double x, double y) {                                   \
    return cpu_runtime::detail::rounded<R>([](double a, double b) { return a + b; }, x, y);        \
  }                                                                                                \
  __device__ inline double __dsub_##suffix(double x, double y) {                                   \
    return cpu_runtime::detail::rounded<R>([](double a, double b) { return a - b; }, x, y);        \
  }                                                                                                \
  __device__ inline double __dmul_##suffix(double x, double y) {                                   \
    return cpu_runtime::detail::rounded<R>([](double a, double b) { return a * b; }, x, y);        \
  }                                                                                                \
  __device__ inline double __ddiv_##suffix(double x, double y) {                                   \
    return cpu_runtime::detail::rounded<R>([](double a, double b) { return a / b; }, x, y);        \
  }                                                                                                \
  __device__ inline double __drcp_##suffix(double x) {                                             \
    return cpu_runtime::detail::rounded<R>([](double a) { return 1.0 / a; }, x);                   \
  }                                                                                                \
  __device__ inline double __dsqrt_##suffix(double x) {                                            \
    return cpu_runtime::detail::rounded<R>([](double a) { return __builtin_sqrt(a); }, x);         \
  }                                                                                                \
  __device__ inline double __fma_##suffix(double x, double y, double z) {                          \
    return cpu_runtime::detail::rounded<R>(                                                        \
        [](double a, double b, double c) { return __builtin_fma(a, b, c); }, x, y, z);             \
  }                                                                                                \
  __device__ inline float __double2float_##suffix(double x) {                                      \
    return cpu_runtime::detail::rounded<R>([](double a) { return static_cast<float>(a); }, x);     \
  }                                                                                                \
  __device__ inline int __float2int_##suffix(float x) {                                            \
    return cpu_runtime::detail::to_integer<int, R>(x);                                             \
  }                                                                                                \
  __device__ inline long long __float2ll_##suffix(float x) {                                       \
    return cpu_runtime::detail::to_integer<long long, R>(x);                                       \
  }                                                                                                \
  __device__ inline unsigned long long __float2ull_##suffix(float x) {                             \
    return cpu_runtime::detail::to_integer<unsigned long long, R>(x);                              \
  }                                                                                                \
  __device__ inline int __double2int_##suffix(double x) {                                          \
    return cpu_runtime::detail::to_integer<int, R>(x);                                             \
  }                                                                                                \
  __device__ inline unsigned __double2uint_##suffix(double x) {                                    \
    return cpu_runtime::detail::to_integer<unsigned, R>(x);                                        \
  }                                                                                                \
  __device__ inline long long __double2ll_##suffix(double x) {                                     \
    return cpu_runtime::detail::to_integer<long long, R>(x);                                       \
  }                                                                                                \
  __device__ inline unsigned long long __double2ull_##suffix(double x) {                           \
    return cpu_runtime::detail::to_integer<unsigned long long, R>(x);                              \
  }                                                                                                \
  __device__ inline float __int2float_##suffix(int x) {                                            \
    return cpu_runtime::detail::rounded<R>([](int a) { return static_cast<float>(a); }, x);        \
  }                                                                                                \
  __device__ inline float __uint2float_##suffix(unsigned x) {                                      \
    return cpu_runtime::detail::rounded<R>([](unsigned a) { return static_cast<float>(a); }, x);   \
  }                                                                                                \
  __device__ inline float __ll2float_##suffix(long long x) {                                       \
    return cpu_runtime::detail::rounded<R>([](long long a) { return static_cast<float>(a); }, x);  \
  }                                                                                                \
  __device__ inline float __ull2float_##suffix(unsigned long long x) {                             \
    return cpu_runtime::detail::rounded<R>(                                                        \
        [](unsigned long long a) { return static_cast<float>(a); }, x);                            \
  }                                                                                                \
  __device__ inline double __ll2double_##suffix(long long x) {                                     \
    return cpu_runtime::detail::rounded<R>([](long long a) { return static_cast<double>(a); }, x); \
  }                                                                                                \
  __device__ inline double __ull2double_##suffix(unsigned long long x) {                           \
    return cpu_runtime::detail::rounded<R>(                                                        \
        [](unsigned long long a) { return static_cast<double>(a); }, x);                           \
  }
CPU_RUNTIME_ROUNDED(rn, cpu_runtime::detail::Rounding::kNearest)
CPU_RUNTIME_ROUNDED(rz, cpu_runtime::detail::Rounding::kTowardZero)
CPU_RUNTIME_ROUNDED(ru, cpu_runtime::detail::Rounding::kUp)
CPU_RUNTIME_ROUNDED(rd, cpu_runtime::detail::Rounding::kDown)
#undef CPU_RUNTIME_ROUNDED

// Truncated toward zero, negative values and NaN give 0, values of 2^32 or more 4294967295;
// the other directions round to an integer first, which keeps those rules.
__device__ inline unsigned __float2uint_rz(float x) {
  return cpu_runtime::detail::float_to_uint_toward_zero(x);
}
__device__ inline unsigned __float2uint_rn(float x) { return __float2uint_rz(std::rint(x)); }
__device__ inline unsigned __float2uint_ru(float x) { return __float2uint_rz(std::ceil(x)); }
__device__ inline unsigned __float2uint_rd(float x) { return __float2uint_rz(std::floor(x)); }

// 1 / sqrt(x) rounded once: in double, whose rounding to float is then correct for every
// positive float (checked once for all of them, exactly in integers; the test checks a spread).
__device__ inline float __frsqrt_rn(float x) { return rsqrtf(x); }

// Conversions that are exact.
__device__ inline double __int2double_rn(int x) { return x; }
__device__ inline double __uint2double_rn(unsigned x) { return x; }

// The bits of one type as another.
__device__ inline int __float_as_int(float x) { return __builtin_bit_cast(int, x); }
__device__ inline unsigned __float_as_uint(float x) { return __builtin_bit_cast(unsigned, x); }
__device__ inline float __int_as_float(int x) { return __builtin_bit_cast(float, x); }
__device__ inline float __uint_as_float(unsigned x) { return __builtin_bit_cast(float, x); }
__device__ inline long long __double_as_longlong(double x) {
  return __builtin_bit_cast(long long, x);
}
__device__ inline double __longlong_as_double(long long x) { return __builtin_bit_cast(double, x); }
__device__ inline int __double2hiint(double x) {
  return static_cast<int>(__builtin_bit_cast(unsigned long long, x) >> 32);
}
__device__ inline int __double2loint(double x) {
  return static_cast<int>(__builtin_bit_cast(unsigned long long, x));
}
__device__ inline double __hiloint2double(int hi, int lo) {
  return __builtin_bit_cast(
      double,
      static_cast<unsigned long long>(static_cast<unsigned>(hi)) << 32 | static_cast<unsigned>(lo));
}
