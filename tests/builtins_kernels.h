// Launchers of the kernels of builtins_kernels.cu, which apply the device built-ins to arrays:
// the math functions and floating-point intrinsics (each by its number in the lists below), the
// integer intrinsics, min and max. Each launches and returns the launch's status; the pointers
// are device memory.
#pragma once

#include <cuda_runtime.h>

// clang-format off
// The single-precision functions, each with the expression the kernel evaluates for inputs x,
// y and z (most use x alone).
#define FLOAT_FUNCTIONS(X)                                                     \
  X(sqrtf, sqrtf(x)) X(rsqrtf, rsqrtf(x)) X(cbrtf, cbrtf(x)) X(rcbrtf, rcbrtf(x)) \
  X(expf, expf(x)) X(exp2f, exp2f(x)) X(exp10f, exp10f(x)) X(expm1f, expm1f(x))   \
  X(logf, logf(x)) X(log2f, log2f(x)) X(log10f, log10f(x)) X(log1pf, log1pf(x))   \
  X(sinf, sinf(x)) X(cosf, cosf(x)) X(tanf, tanf(x)) X(sinpif, sinpif(x))         \
  X(cospif, cospif(x)) X(asinf, asinf(x)) X(acosf, acosf(x)) X(atanf, atanf(x))   \
  X(sinhf, sinhf(x)) X(coshf, coshf(x)) X(tanhf, tanhf(x)) X(asinhf, asinhf(x))   \
  X(acoshf, acoshf(x)) X(atanhf, atanhf(x)) X(erff, erff(x)) X(erfcf, erfcf(x))   \
  X(erfinvf, erfinvf(x)) X(erfcinvf, erfcinvf(x)) X(erfcxf, erfcxf(x))            \
  X(normcdff, normcdff(x)) X(normcdfinvf, normcdfinvf(x)) X(lgammaf, lgammaf(x))  \
  X(tgammaf, tgammaf(x)) X(powf, powf(x, y)) X(atan2f, atan2f(x, y))              \
  X(hypotf, hypotf(x, y)) X(rhypotf, rhypotf(x, y)) X(fmodf, fmodf(x, y))         \
  X(norm3df, norm3df(x, y, z)) X(rnorm3df, rnorm3df(x, y, z))                     \
  X(sincosf_sin, sincos_sin(x)) X(sincosf_cos, sincos_cos(x))                     \
  X(fast_expf, __expf(x)) X(fast_exp10f, __exp10f(x)) X(fast_logf, __logf(x))     \
  X(fast_log2f, __log2f(x)) X(fast_log10f, __log10f(x)) X(fast_sinf, __sinf(x))   \
  X(fast_cosf, __cosf(x)) X(fast_tanf, __tanf(x)) X(fast_powf, __powf(x, y))      \
  X(fdividef, __fdividef(x, y)) X(saturatef, __saturatef(x))                      \
  X(frsqrt_rn, __frsqrt_rn(x)) X(fminf, fminf(x, y)) X(fmaxf, fmaxf(x, y))        \
  X(min, min(x, y)) X(max, max(x, y))                                             \
  X(fabsf, fabsf(x)) X(floorf, floorf(x)) X(ceilf, ceilf(x)) X(truncf, truncf(x)) \
  X(roundf, roundf(x)) X(rintf, rintf(x))

// The double-precision forms.
#define DOUBLE_FUNCTIONS(X)                                                    \
  X(sqrt, sqrt(x)) X(rsqrt, rsqrt(x)) X(cbrt, cbrt(x)) X(rcbrt, rcbrt(x))          \
  X(exp, exp(x)) X(exp2, exp2(x)) X(exp10, exp10(x)) X(expm1, expm1(x))            \
  X(log, log(x)) X(log2, log2(x)) X(log10, log10(x)) X(log1p, log1p(x))            \
  X(sin, sin(x)) X(cos, cos(x)) X(tan, tan(x)) X(sinpi, sinpi(x)) X(cospi, cospi(x)) \
  X(asin, asin(x)) X(acos, acos(x)) X(atan, atan(x)) X(sinh, sinh(x))              \
  X(cosh, cosh(x)) X(tanh, tanh(x)) X(asinh, asinh(x)) X(acosh, acosh(x))          \
  X(atanh, atanh(x)) X(erf, erf(x)) X(erfc, erfc(x)) X(erfinv, erfinv(x))          \
  X(erfcinv, erfcinv(x)) X(erfcx, erfcx(x)) X(normcdf, normcdf(x))                 \
  X(normcdfinv, normcdfinv(x)) X(lgamma, lgamma(x)) X(tgamma, tgamma(x))           \
  X(pow, pow(x, y)) X(atan2, atan2(x, y)) X(hypot, hypot(x, y))                    \
  X(rhypot, rhypot(x, y)) X(fmod, fmod(x, y)) X(norm3d, norm3d(x, y, z))           \
  X(rnorm3d, rnorm3d(x, y, z)) X(dmin, min(x, y)) X(dmax, max(x, y))

// The arithmetic of each rounding direction, in single and double precision, and the
// conversions with it: `ROUNDED(X, rz)` lists the _rz forms.
#define ROUNDED_FLOAT_OPERATIONS(X, r)                                                       \
  X(fadd_##r, __fadd_##r(x, y)) X(fsub_##r, __fsub_##r(x, y)) X(fmul_##r, __fmul_##r(x, y)) \
  X(fdiv_##r, __fdiv_##r(x, y)) X(frcp_##r, __frcp_##r(x)) X(fsqrt_##r, __fsqrt_##r(x))     \
  X(fmaf_##r, __fmaf_##r(x, y, z))
#define ROUNDED_DOUBLE_OPERATIONS(X, r)                                                      \
  X(dadd_##r, __dadd_##r(x, y)) X(dsub_##r, __dsub_##r(x, y)) X(dmul_##r, __dmul_##r(x, y)) \
  X(ddiv_##r, __ddiv_##r(x, y)) X(drcp_##r, __drcp_##r(x)) X(dsqrt_##r, __dsqrt_##r(x))     \
  X(fma_##r, __fma_##r(x, y, z))
#define ROUNDINGS(X, LIST) LIST(X, rn) LIST(X, rz) LIST(X, ru) LIST(X, rd)
// clang-format on

#define LIST_OPERATION(name, expression) name,
enum class FloatOp : int {
  FLOAT_FUNCTIONS(LIST_OPERATION) ROUNDINGS(LIST_OPERATION, ROUNDED_FLOAT_OPERATIONS)
};
enum class DoubleOp : int {
  DOUBLE_FUNCTIONS(LIST_OPERATION) ROUNDINGS(LIST_OPERATION, ROUNDED_DOUBLE_OPERATIONS)
};
#undef LIST_OPERATION

// out[i] = the operation of x[i], y[i], z[i].
extern "C" cudaError_t float_operation(FloatOp op, const float* x, const float* y, const float* z,
                                       float* out, int N);
extern "C" cudaError_t double_operation(DoubleOp op, const double* x, const double* y,
                                        const double* z, double* out, int N);

// Conversions of x[i] in rounding direction r (0 nearest, 1 toward zero, 2 up, 3 down): each
// record holds every conversion's result for one input.
struct FloatConversions {
  int to_int;
  unsigned to_uint;
  long long to_ll;
  unsigned long long to_ull;
};
struct DoubleConversions {
  int to_int;
  unsigned to_uint;
  long long to_ll;
  unsigned long long to_ull;
  float to_float;
};
struct IntegerConversions {
  float from_int;
  float from_uint;
  float from_ll;
  float from_ull;
  double from_ll_double;
  double from_ull_double;
};
extern "C" cudaError_t convert_floats(int r, const float* x, FloatConversions* out, int N);
extern "C" cudaError_t convert_doubles(int r, const double* x, DoubleConversions* out, int N);
// From x[i] as int, unsigned (its low bits) and as long long, unsigned long long.
extern "C" cudaError_t convert_integers(int r, const long long* x, IntegerConversions* out, int N);

// Every integer intrinsic (and integer min, max and abs) of a[i], b[i] and c[i].
struct IntegerResults {
  // The 64-bit results first, so that the record has no padding and compares as bytes.
  unsigned long long brevll;
  long long mul64hi;
  unsigned long long umul64hi;
  long long min_ll, max_ll, abs_ll;
  unsigned long long max_ull;
  int popc, popcll, clz, clzll, ffs, ffsll;
  unsigned brev, byte_perm;
  int mul24;
  unsigned umul24;
  int mulhi;
  unsigned umulhi;
  unsigned sad, usad;
  int hadd, rhadd;
  unsigned uhadd, urhadd;
  unsigned funnelshift_l, funnelshift_lc, funnelshift_r, funnelshift_rc;
  int min_int, max_int, abs_int;
  unsigned min_uint, max_uint, min_mixed;
};
extern "C" cudaError_t integer_intrinsics(const unsigned long long* a, const unsigned long long* b,
                                          const unsigned long long* c, IntegerResults* out, int N);

// Per thread: the clock64() ticks across __nanosleep(1000), and in[i] loaded through __ldg;
// thread 0 prints "kernel of N threads" with printf.
extern "C" cudaError_t device_services(const int* in, long long* ticks, int* loaded, int N);
