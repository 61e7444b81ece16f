// The math functions of device code: the C library's (sqrtf, expf, fmaxf, ... and their double
// and overloaded forms, in the global namespace as device code has them), the ones that only
// the GPU's library has (rsqrtf, sinpif, norm3df, erfinvf, normcdff, ...), and min, max and abs
// for every integer and floating type. Included by <cuda_runtime.h>; not meant to be included
// on its own.
//
// The C library's functions are within the GPU's documented error bounds (the tests check each
// against long double). The others are computed in a wider type and rounded once, so they are
// within half an ulp or little more, inside the GPU's bounds too.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/math.h is a part of <cuda_runtime.h>: include that instead"
#endif

// The C++ forms of the C headers put the overloads (sqrt(float), abs(long), ...) in the global
// namespace as well, as device code has them.
#include <math.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>

namespace cpu_runtime::detail {

// The type a function of T is computed in before it is rounded to T once.
template <typename T>
struct Wider;
template <>
struct Wider<float> {
  using type = double;
};
template <>
struct Wider<double> {
  using type = long double;
};
template <typename T>
using wider = typename Wider<T>::type;

constexpr long double kPi = 3.141592653589793238462643383279502884L;

// sin(pi x): x is reduced exactly to r in [-1/2, 1/2] (remainder by 2, then the reflection
// 1 - r), so integers give exact zeros however large.
template <typename T>
inline T sinpi(T x) {
  T r = std::remainder(x, T(2));
  if (std::fabs(r) > T(0.5)) r = std::copysign(T(1), r) - r;
  return static_cast<T>(std::sin(kPi * static_cast<wider<T>>(r)));
}

// cos(pi x) = -cos(pi (1 - |r|)); cos(pi / 2) is exactly zero.
template <typename T>
inline T cospi(T x) {
  const T a = std::fabs(std::remainder(x, T(2)));
  if (a == T(0.5)) return T(0);
  if (a > T(0.5)) return -static_cast<T>(std::cos(kPi * static_cast<wider<T>>(T(1) - a)));
  return static_cast<T>(std::cos(kPi * static_cast<wider<T>>(a)));
}

// Euclidean norms of any number of components, as a sum of squares in the wider type (whose
// range holds the squares): infinity if any component is infinite, even with a NaN.
template <typename T, typename... C>
inline wider<T> wide_norm(C... c) {
  if ((std::isinf(c) || ...)) return INFINITY;
  return std::sqrt(((static_cast<wider<T>>(c) * static_cast<wider<T>>(c)) + ...));
}
template <typename T>
inline wider<T> wide_norm(int dim, const T* p) {
  wider<T> sum = 0;
  for (int k = 0; k < dim; ++k) {
    if (std::isinf(p[k])) return INFINITY;
    sum += static_cast<wider<T>>(p[k]) * static_cast<wider<T>>(p[k]);
  }
  return std::sqrt(sum);
}

// The inverse error functions, by Newton's method in long double. Near zero, on erf itself,
// which is concave there, so the iterates approach the root from below; in the tails, on
// log(erfc), which is concave and decreasing, so from sqrt(-log z) (above the root, as
// erfc(x) <= exp(-x^2)) they approach it from above.
inline long double erfinv_near_zero(long double y) {
  const long double slope = 2 / std::sqrt(kPi);
  long double x = y / slope;
  for (int k = 0; k < 40; ++k) {
    const long double step = (std::erf(x) - y) / (slope * std::exp(-x * x));
    x -= step;
    if (std::fabs(step) <= 1e-21L * std::fabs(x)) break;
  }
  return x;
}
// erfcinv(z) for z in (0, 1/2].
inline long double erfcinv_tail(long double z) {
  const long double slope = 2 / std::sqrt(kPi);
  const long double log_z = std::log(z);
  long double x = std::sqrt(-log_z);
  for (int k = 0; k < 60; ++k) {
    const long double e = std::erfc(x);
    const long double step = (std::log(e) - log_z) * e / (-slope * std::exp(-x * x));
    x -= step;
    if (std::fabs(step) <= 1e-21L * x) break;
  }
  return x;
}
template <typename T>
inline T erfinv(T y) {
  if (!(std::fabs(y) <= T(1))) return NAN;
  if (std::fabs(y) == T(1)) return std::copysign(T(INFINITY), y);
  if (std::fabs(y) <= T(0.5)) return static_cast<T>(erfinv_near_zero(y));
  // 1 - |y| is exact for |y| in [1/2, 1].
  return std::copysign(static_cast<T>(erfcinv_tail(T(1) - std::fabs(y))), y);
}
template <typename T>
inline T erfcinv(T z) {
  if (!(z >= T(0) && z <= T(2))) return NAN;
  if (z == T(0)) return INFINITY;
  if (z == T(2)) return -INFINITY;
  if (z <= T(0.5)) return static_cast<T>(erfcinv_tail(z));
  if (z >= T(1.5)) return -static_cast<T>(erfcinv_tail(T(2) - z));  // exact: Sterbenz
  return erfinv(T(1) - z);                                          // exact: Sterbenz
}

// exp(x^2) erfc(x). Past 50 exp(x^2) leaves even long double's range, and the asymptotic
// series 1 / (x sqrt(pi)) (1 - 1/(2x^2) + 3/(2x^2)^2 - ...) is exact to long double's precision.
template <typename T>
inline T erfcx(T x) {
  const long double w = x;
  if (w < 50) return static_cast<T>(std::exp(w * w) * std::erfc(w));
  const long double u = 1 / (2 * w * w);
  long double term = 1;
  long double sum = 1;
  for (int n = 1; n < 10; ++n) {
    term *= -(2 * n - 1) * u;
    sum += term;
  }
  return static_cast<T>(sum / (w * std::sqrt(kPi)));
}

}  // namespace cpu_runtime::detail

// What the GPU's library adds to the C library's, in single and double precision.
#define CPU_RUNTIME_MATH(T, S)                                                        \
  __device__ inline T rsqrt##S(T x) {                                                 \
    using W = cpu_runtime::detail::wider<T>;                                          \
    return static_cast<T>(W(1) / std::sqrt(static_cast<W>(x)));                       \
  }                                                                                   \
  __device__ inline T rcbrt##S(T x) {                                                 \
    using W = cpu_runtime::detail::wider<T>;                                          \
    return static_cast<T>(W(1) / std::cbrt(static_cast<W>(x)));                       \
  }                                                                                   \
  __device__ inline T sinpi##S(T x) { return cpu_runtime::detail::sinpi(x); }         \
  __device__ inline T cospi##S(T x) { return cpu_runtime::detail::cospi(x); }         \
  __device__ inline void sincospi##S(T x, T* s, T* c) {                               \
    *s = cpu_runtime::detail::sinpi(x);                                               \
    *c = cpu_runtime::detail::cospi(x);                                               \
  }                                                                                   \
  __device__ inline T rhypot##S(T x, T y) {                                           \
    return static_cast<T>(1 / cpu_runtime::detail::wide_norm<T>(x, y));               \
  }                                                                                   \
  __device__ inline T norm3d##S(T a, T b, T c) {                                      \
    return static_cast<T>(cpu_runtime::detail::wide_norm<T>(a, b, c));                \
  }                                                                                   \
  __device__ inline T rnorm3d##S(T a, T b, T c) {                                     \
    return static_cast<T>(1 / cpu_runtime::detail::wide_norm<T>(a, b, c));            \
  }                                                                                   \
  __device__ inline T norm4d##S(T a, T b, T c, T d) {                                 \
    return static_cast<T>(cpu_runtime::detail::wide_norm<T>(a, b, c, d));             \
  }                                                                                   \
  __device__ inline T rnorm4d##S(T a, T b, T c, T d) {                                \
    return static_cast<T>(1 / cpu_runtime::detail::wide_norm<T>(a, b, c, d));         \
  }                                                                                   \
  __device__ inline T norm##S(int dim, const T* p) {                                  \
    return static_cast<T>(cpu_runtime::detail::wide_norm(dim, p));                    \
  }                                                                                   \
  __device__ inline T rnorm##S(int dim, const T* p) {                                 \
    return static_cast<T>(1 / cpu_runtime::detail::wide_norm(dim, p));                \
  }                                                                                   \
  __device__ inline T erfinv##S(T y) { return cpu_runtime::detail::erfinv(y); }       \
  __device__ inline T erfcinv##S(T z) { return cpu_runtime::detail::erfcinv(z); }     \
  __device__ inline T erfcx##S(T x) { return cpu_runtime::detail::erfcx(x); }         \
  /* The standard normal distribution: 0.5 erfc(-x / sqrt 2), and its inverse. */     \
  __device__ inline T normcdf##S(T x) {                                               \
    using W = cpu_runtime::detail::wider<T>;                                          \
    return static_cast<T>(W(0.5) * std::erfc(-static_cast<W>(x) / std::sqrt(W(2))));  \
  }                                                                                   \
  __device__ inline T normcdfinv##S(T p) {                                            \
    return static_cast<T>(-std::sqrt(2.0L) * cpu_runtime::detail::erfcinv(2.0L * p)); \
  }
CPU_RUNTIME_MATH(float, f)
CPU_RUNTIME_MATH(double, )
#undef CPU_RUNTIME_MATH

__device__ inline float fdividef(float x, float y) { return x / y; }

// The C library's cbrt, exp10 and tanh in double precision are up to 2.6 ulps off, past the
// GPU's bound of 1: these definitions of them (with the C library's linkage, so that they are
// the functions its header declares) round the long double result once instead. Always inlined
// and never emitted (gnu_inline), as the C library's own inline wrappers are: Clang uses such a
// definition in place of the builtin, which it otherwise emits as an instruction-like call of
// the library's function (tanh, from Clang 19).
#define CPU_RUNTIME_LIBRARY_INLINE extern inline __attribute__((always_inline, gnu_inline))
extern "C" {
CPU_RUNTIME_LIBRARY_INLINE double cbrt(double x) noexcept { return static_cast<double>(cbrtl(x)); }
CPU_RUNTIME_LIBRARY_INLINE double exp10(double x) noexcept {
  return static_cast<double>(exp10l(x));
}
CPU_RUNTIME_LIBRARY_INLINE double tanh(double x) noexcept { return static_cast<double>(tanhl(x)); }
}
#undef CPU_RUNTIME_LIBRARY_INLINE

// min and max as device code has them: each integer type with itself, a signed and an unsigned
// one of a size as the unsigned type, and float and double as fminf/fmin and fmaxf/fmax (a NaN
// gives the other operand). Overloads rather than templates, so that std::min and std::max, and
// a call that only they can take, are untouched.
#define CPU_RUNTIME_MIN_MAX(R, A, B)                                                      \
  __device__ inline R min(A a, B b) {                                                     \
    return static_cast<R>(a) < static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b); \
  }                                                                                       \
  __device__ inline R max(A a, B b) {                                                     \
    return static_cast<R>(a) > static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b); \
  }
#define CPU_RUNTIME_MIN_MAX_INTEGERS(S, U) \
  CPU_RUNTIME_MIN_MAX(S, S, S)             \
  CPU_RUNTIME_MIN_MAX(U, U, U)             \
  CPU_RUNTIME_MIN_MAX(U, S, U)             \
  CPU_RUNTIME_MIN_MAX(U, U, S)
CPU_RUNTIME_MIN_MAX_INTEGERS(int, unsigned int)
CPU_RUNTIME_MIN_MAX_INTEGERS(long int, unsigned long int)
CPU_RUNTIME_MIN_MAX_INTEGERS(long long int, unsigned long long int)
#undef CPU_RUNTIME_MIN_MAX_INTEGERS
#undef CPU_RUNTIME_MIN_MAX

__device__ inline float min(float a, float b) { return fminf(a, b); }
__device__ inline float max(float a, float b) { return fmaxf(a, b); }
__device__ inline double min(double a, double b) { return fmin(a, b); }
__device__ inline double max(double a, double b) { return fmax(a, b); }
__device__ inline double min(float a, double b) { return fmin(a, b); }
__device__ inline double max(float a, double b) { return fmax(a, b); }
__device__ inline double min(double a, float b) { return fmin(a, b); }
__device__ inline double max(double a, float b) { return fmax(a, b); }
