// The device built-ins, run as kernels, against their definitions worked out here: the math
// functions within the GPU's documented error bounds (long double references), the arithmetic
// of each rounding direction and the conversions exactly, the integer intrinsics exactly.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "builtins_kernels.h"
#include "device_buffer.h"
#include "gpu_conventions.h"

namespace {

using Ld = long double;

// Floats ordered as integers, so that the distance of two is their difference in ulps.
template <typename T>
int64_t ordinal(T x) {
  using Bits = std::conditional_t<sizeof(T) == 4, int32_t, int64_t>;
  // Bits is the signed integer as wide as T, so the sign bit of the float becomes the sign of b.
  Bits b;
  std::memcpy(&b, &x, sizeof b);
  // Negative floats grow in magnitude as their bits count up, so they are mirrored: -0.0 has the
  // lowest pattern and maps to 0, like +0.0, and the smallest negative subnormal maps to -1.
  // Comparing ordinals therefore does not tell the two zeros apart.
  return b < 0 ? std::numeric_limits<Bits>::min() - int64_t{b} : int64_t{b};
}

// |got - exact| in ulps of T at `exact`; 0 for two NaNs or the same infinity. A result within
// the GPU's bound b of the correctly rounded value is within b + 1/2 of the exact one.
template <typename T>
double ulps_from(T got, Ld exact) {
  // A NaN on one side only yields 1e9, far above the bounds in the tables, so it fails the
  // comparison.
  if (std::isnan(exact) || std::isnan(got)) return std::isnan(exact) && std::isnan(got) ? 0 : 1e9;
  // The exact value is first rounded to T: a reference beyond T's range counts as infinity, and
  // the function must then return that same infinity.
  if (std::isinf(got) || std::isinf(static_cast<T>(exact))) {
    return got == static_cast<T>(exact) ? 0 : 1e9;
  }
  // The exponent is not allowed below that of the smallest normal number, because subnormals share
  // one spacing. For float the floor is -126, which makes the ulp 2^(-126 - 23) = 2^-149. The test
  // for 0 keeps ilogb away from an argument that has no exponent.
  const int exponent =
      std::max(exact == 0 ? std::numeric_limits<T>::min_exponent - 1 : std::ilogb(exact),
               std::numeric_limits<T>::min_exponent - 1);
  const Ld ulp = std::ldexp(1.0L, exponent - (std::numeric_limits<T>::digits - 1));
  return static_cast<double>(std::fabs(Ld(got) - exact) / ulp);
}

// Inputs for one argument, reproducible from the seed. The result holds n linear draws plus those
// of the 2n signed magnitudes that fall in [lo, hi], so its length depends on the range and
// callers must not assume n.
template <typename T>
std::vector<T> spread(T lo, T hi, unsigned seed, size_t n = 3000) {
  std::mt19937_64 random(seed);
  std::vector<T> v;
  std::uniform_real_distribution<Ld> linear(lo, hi);
  // Linear draws crowd at the top of a wide range: in [0, 1e30] about half lie above 5e29, so
  // small arguments need the second loop.
  for (size_t k = 0; k < n; ++k) v.push_back(static_cast<T>(linear(random)));
  // Magnitudes spread over every binade in [lo, hi] as well.
  const Ld top = std::max(std::fabs(Ld(lo)), std::fabs(Ld(hi)));
  // The exponent starts at the smallest normal value of T, -126 for float.
  std::uniform_real_distribution<Ld> exponent(std::log2(std::numeric_limits<T>::min()),
                                              std::log2(top));
  for (size_t k = 0; k < n; ++k) {
    const T x = static_cast<T>(std::exp2(exponent(random)));
    for (const T s : {x, -x}) {
      // Both signs are offered and the range decides: a lower end of 0 drops the negative ones,
      // and acosh's lower end of 1 drops the magnitudes below 1 too.
      if (s >= lo && s <= hi) v.push_back(s);
    }
  }
  return v;
}

// One function of the lists in builtins_kernels.h: its reference, the GPU's documented maximum
// error (in ulps from the correctly rounded result; the fast intrinsics are held to the bound
// of the function they approximate, which is tighter than theirs), and where its inputs lie.
template <typename Op>
struct MathCase {
  Op op;
  const char* name;
  // It takes three arguments whatever the function needs, so that one table type serves all
  // arities; the unused ones are ignored.
  std::function<Ld(Ld, Ld, Ld)> reference;
  double bound;
  Ld lo, hi;              // x
  // Left at 0 and 0, the range is empty, and check_within_bounds passes x again in place of y and
  // z.
  Ld y_lo = 0, y_hi = 0;  // y and z, for the functions that take them
};

// Written out to long double precision: the double constant's own error would show in references
// that are to be good to a small fraction of a double's ulp.
const Ld kPi = 3.141592653589793238462643383279502884L;

// Solves f(x) = target on [lo, hi]. f must be monotonic there and the root inside; whether it
// rises or falls is read from the two ends. After 200 halvings the interval is narrower than a
// long double can resolve.
Ld bisect(const std::function<Ld(Ld)>& f, Ld target, Ld lo, Ld hi) {
  const bool rising = f(hi) > f(lo);
  for (int k = 0; k < 200; ++k) {
    const Ld mid = (lo + hi) / 2;
    // True when the root lies to the right of mid: f rises and is still below the target, or f
    // falls and has not yet come down to it.
    if ((f(mid) < target) == rising) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) / 2;
}
// The inverse error functions by bisection, independently of the runtime's Newton steps.
// Near 0, erfinv(y) lies in [y sqrt(pi) / 2, 1.1 y sqrt(pi) / 2] for |y| <= 1/2; in the tails
// erfc keeps its relative precision where erf does not.
Ld erfinv_reference(Ld y);
Ld erfcinv_reference(Ld z) {
  // Uses erfc(-x) = 2 - erfc(x): for z = 1.9 the answer is minus that for 0.1, which the bisection
  // below handles.
  if (z > 1.5L) return -erfcinv_reference(2 - z);
  // Here |1 - z| is at most 1/2, so erfinv_reference bisects by itself and does not call back; the
  // two functions cannot recurse endlessly.
  if (z >= 0.5L) return erfinv_reference(1 - z);
  // erfc falls from 1 at 0 to far below 1e-300 at 110, so the bracket holds the root for the
  // smallest inputs of the tables.
  return bisect([](Ld x) { return std::erfc(x); }, z, 0, 110);
}
Ld erfinv_reference(Ld y) {
  // Outer values go through erfc with 1 - |y| below 1/2, which lands in its bisection branch;
  // copysign restores the sign.
  if (std::fabs(y) > 0.5L) return std::copysign(erfcinv_reference(1 - std::fabs(y)), y);
  // Zero would shrink the bracket to a single point, and returning y keeps its sign.
  if (y == 0) return y;
  const Ld a = std::fabs(y) * std::sqrt(kPi) / 2;
  // A bracket proportional to y keeps the relative precision of tiny results. For y = 0.5 it runs
  // from 0.4431 to 0.4874, around the root 0.4769.
  return std::copysign(bisect([](Ld x) { return std::erf(x); }, std::fabs(y), a, 1.1L * a), y);
}
// Going through erfc rather than (1 + erf) / 2 avoids cancellation in the lower tail, where the
// result is close to 0.
Ld normcdf_reference(Ld x) { return std::erfc(-x / std::sqrt(2.0L)) / 2; }
// sin(pi x) and cos(pi x), whose zeros are exact.
Ld sinpi_reference(Ld x) {
  // The remainder is exact and lies in [-1, 1], and a period of 2 changes nothing. Whole r returns
  // 0 directly, because sin(kPi) with a rounded pi is tiny but not zero.
  const Ld r = std::remainder(x, 2.0L);
  return r == std::trunc(r) ? 0 : std::sin(kPi * r);
}
Ld cospi_reference(Ld x) {
  const Ld r = std::remainder(x, 2.0L);
  // Half-integers are the zeros here: 2.5 reduces to 0.5 and gives exactly 0.
  return std::fabs(r) == 0.5L ? 0 : std::cos(kPi * r);
}

// Wraps a formula as a captureless lambda with the signature of MathCase::reference; the formula
// has to use the parameter names x and y.
#define UNARY(expression) [](Ld x, Ld, Ld) -> Ld { return expression; }
#define BINARY(expression) [](Ld x, Ld y, Ld) -> Ld { return expression; }

// The ranges stop where results would leave float's range: exp(88) is about 1.7e38 and tgamma(35)
// = 34! about 2.95e38, both under the maximum of 3.4e38. Intermediate values may go further:
// erfcxf at 49 needs exp(2401), about 10^1042, which a long double wider than double can hold. A
// bound of 0, as for sqrtf and fmodf, demands the correctly rounded result.
const MathCase<FloatOp> kFloatCases[] = {
    {FloatOp::sqrtf, "sqrtf", UNARY(std::sqrt(x)), 0, 0, 1e30},
    {FloatOp::rsqrtf, "rsqrtf", UNARY(1 / std::sqrt(x)), 2, 1e-37, 1e37},
    {FloatOp::cbrtf, "cbrtf", UNARY(std::cbrt(x)), 1, -1e30, 1e30},
    {FloatOp::rcbrtf, "rcbrtf", UNARY(1 / std::cbrt(x)), 1, 1e-30, 1e30},
    {FloatOp::expf, "expf", UNARY(std::exp(x)), 2, -100, 88},
    {FloatOp::exp2f, "exp2f", UNARY(std::exp2(x)), 2, -140, 127},
    {FloatOp::exp10f, "exp10f", UNARY(std::pow(10.0L, x)), 2, -40, 38},
    {FloatOp::expm1f, "expm1f", UNARY(std::expm1(x)), 1, -20, 88},
    {FloatOp::logf, "logf", UNARY(std::log(x)), 1, 1e-38, 1e38},
    {FloatOp::log2f, "log2f", UNARY(std::log2(x)), 1, 1e-38, 1e38},
    {FloatOp::log10f, "log10f", UNARY(std::log10(x)), 2, 1e-38, 1e38},
    {FloatOp::log1pf, "log1pf", UNARY(std::log1p(x)), 1, -0.999, 1e30},
    {FloatOp::sinf, "sinf", UNARY(std::sin(x)), 2, -1e4, 1e4},
    {FloatOp::cosf, "cosf", UNARY(std::cos(x)), 2, -1e4, 1e4},
    {FloatOp::tanf, "tanf", UNARY(std::tan(x)), 4, -1e3, 1e3},
    {FloatOp::sinpif, "sinpif", UNARY(sinpi_reference(x)), 1, -1e4, 1e4},
    {FloatOp::cospif, "cospif", UNARY(cospi_reference(x)), 1, -1e4, 1e4},
    {FloatOp::asinf, "asinf", UNARY(std::asin(x)), 2, -1, 1},
    {FloatOp::acosf, "acosf", UNARY(std::acos(x)), 2, -1, 1},
    {FloatOp::atanf, "atanf", UNARY(std::atan(x)), 2, -1e30, 1e30},
    {FloatOp::sinhf, "sinhf", UNARY(std::sinh(x)), 3, -88, 88},
    {FloatOp::coshf, "coshf", UNARY(std::cosh(x)), 2, -88, 88},
    {FloatOp::tanhf, "tanhf", UNARY(std::tanh(x)), 2, -20, 20},
    {FloatOp::asinhf, "asinhf", UNARY(std::asinh(x)), 3, -1e30, 1e30},
    {FloatOp::acoshf, "acoshf", UNARY(std::acosh(x)), 4, 1, 1e30},
    {FloatOp::atanhf, "atanhf", UNARY(std::atanh(x)), 3, -0.9999, 0.9999},
    {FloatOp::erff, "erff", UNARY(std::erf(x)), 2, -5, 5},
    {FloatOp::erfcf, "erfcf", UNARY(std::erfc(x)), 4, -5, 9},
    {FloatOp::erfinvf, "erfinvf", UNARY(erfinv_reference(x)), 2, -0.9999999, 0.9999999},
    {FloatOp::erfcinvf, "erfcinvf", UNARY(erfcinv_reference(x)), 4, 1e-37, 1.9999999},
    {FloatOp::erfcxf, "erfcxf", UNARY(std::exp(x* x) * std::erfc(x)), 4, -9, 49},
    {FloatOp::normcdff, "normcdff", UNARY(normcdf_reference(x)), 5, -13, 8},
    {FloatOp::normcdfinvf, "normcdfinvf", UNARY(-std::sqrt(2.0L) * erfcinv_reference(2 * x)), 5,
     1e-37, 0.9999999},
    {FloatOp::lgammaf, "lgammaf", UNARY(std::lgamma(x)), 6, 0.01, 1e30},
    {FloatOp::tgammaf, "tgammaf", UNARY(std::tgamma(x)), 5, 0.01, 35},
    {FloatOp::powf, "powf", BINARY(std::pow(x, y)), 4, 1e-3, 1e3, -10, 10},
    {FloatOp::atan2f, "atan2f", BINARY(std::atan2(x, y)), 3, -1e10, 1e10, -1e10, 1e10},
    {FloatOp::hypotf, "hypotf", BINARY(std::hypot(x, y)), 3, -1e30, 1e30, -1e30, 1e30},
    {FloatOp::rhypotf, "rhypotf", BINARY(1 / std::hypot(x, y)), 2, -1e30, 1e30, -1e30, 1e30},
    {FloatOp::fmodf, "fmodf", BINARY(std::fmod(x, y)), 0, -1e30, 1e30, -1e3, 1e3},
    {FloatOp::norm3df, "norm3df", [](Ld x, Ld y, Ld z) { return std::sqrt(x * x + y * y + z * z); },
     3, -1e30, 1e30, -1e30, 1e30},
    {FloatOp::rnorm3df, "rnorm3df",
     [](Ld x, Ld y, Ld z) { return 1 / std::sqrt(x * x + y * y + z * z); }, 2, -1e30, 1e30, -1e30,
     1e30},
    {FloatOp::sincosf_sin, "sincosf (sine)", UNARY(std::sin(x)), 2, -1e4, 1e4},
    {FloatOp::sincosf_cos, "__sincosf (cosine)", UNARY(std::cos(x)), 2, -1e4, 1e4},
    {FloatOp::fast_expf, "__expf", UNARY(std::exp(x)), 2, -80, 80},
    {FloatOp::fast_exp10f, "__exp10f", UNARY(std::pow(10.0L, x)), 2, -30, 30},
    {FloatOp::fast_logf, "__logf", UNARY(std::log(x)), 1, 1e-30, 1e30},
    {FloatOp::fast_log2f, "__log2f", UNARY(std::log2(x)), 1, 1e-30, 1e30},
    {FloatOp::fast_log10f, "__log10f", UNARY(std::log10(x)), 2, 1e-30, 1e30},
    {FloatOp::fast_sinf, "__sinf", UNARY(std::sin(x)), 2, -3.14159, 3.14159},
    {FloatOp::fast_cosf, "__cosf", UNARY(std::cos(x)), 2, -3.14159, 3.14159},
    {FloatOp::fast_tanf, "__tanf", UNARY(std::tan(x)), 4, -1.5, 1.5},
    {FloatOp::fdividef, "__fdividef", BINARY(x / y), 2, -1e30, 1e30, -1e30, 1e30},
};

// The same layout with double's ranges. The norm3d references square values up to 1e300, and 1e600
// also relies on the wider exponent of long double.
const MathCase<DoubleOp> kDoubleCases[] = {
    {DoubleOp::sqrt, "sqrt", UNARY(std::sqrt(x)), 0, 0, 1e300},
    {DoubleOp::rsqrt, "rsqrt", UNARY(1 / std::sqrt(x)), 1, 1e-300, 1e300},
    {DoubleOp::cbrt, "cbrt", UNARY(std::cbrt(x)), 1, -1e300, 1e300},
    {DoubleOp::rcbrt, "rcbrt", UNARY(1 / std::cbrt(x)), 1, 1e-300, 1e300},
    {DoubleOp::exp, "exp", UNARY(std::exp(x)), 1, -700, 700},
    {DoubleOp::exp2, "exp2", UNARY(std::exp2(x)), 1, -1000, 1000},
    {DoubleOp::exp10, "exp10", UNARY(std::pow(10.0L, x)), 1, -300, 300},
    {DoubleOp::expm1, "expm1", UNARY(std::expm1(x)), 1, -40, 700},
    {DoubleOp::log, "log", UNARY(std::log(x)), 1, 1e-300, 1e300},
    {DoubleOp::log2, "log2", UNARY(std::log2(x)), 1, 1e-300, 1e300},
    {DoubleOp::log10, "log10", UNARY(std::log10(x)), 1, 1e-300, 1e300},
    {DoubleOp::log1p, "log1p", UNARY(std::log1p(x)), 1, -0.999, 1e300},
    {DoubleOp::sin, "sin", UNARY(std::sin(x)), 2, -1e6, 1e6},
    {DoubleOp::cos, "cos", UNARY(std::cos(x)), 2, -1e6, 1e6},
    {DoubleOp::tan, "tan", UNARY(std::tan(x)), 2, -1e6, 1e6},
    {DoubleOp::sinpi, "sinpi", UNARY(sinpi_reference(x)), 2, -1e9, 1e9},
    {DoubleOp::cospi, "cospi", UNARY(cospi_reference(x)), 2, -1e9, 1e9},
    {DoubleOp::asin, "asin", UNARY(std::asin(x)), 2, -1, 1},
    {DoubleOp::acos, "acos", UNARY(std::acos(x)), 2, -1, 1},
    {DoubleOp::atan, "atan", UNARY(std::atan(x)), 2, -1e300, 1e300},
    {DoubleOp::sinh, "sinh", UNARY(std::sinh(x)), 2, -700, 700},
    {DoubleOp::cosh, "cosh", UNARY(std::cosh(x)), 1, -700, 700},
    {DoubleOp::tanh, "tanh", UNARY(std::tanh(x)), 1, -40, 40},
    {DoubleOp::asinh, "asinh", UNARY(std::asinh(x)), 3, -1e300, 1e300},
    {DoubleOp::acosh, "acosh", UNARY(std::acosh(x)), 3, 1, 1e300},
    {DoubleOp::atanh, "atanh", UNARY(std::atanh(x)), 2, -0.9999, 0.9999},
    {DoubleOp::erf, "erf", UNARY(std::erf(x)), 2, -6, 6},
    {DoubleOp::erfc, "erfc", UNARY(std::erfc(x)), 5, -6, 26},
    {DoubleOp::erfinv, "erfinv", UNARY(erfinv_reference(x)), 5, -0.9999999999, 0.9999999999},
    {DoubleOp::erfcinv, "erfcinv", UNARY(erfcinv_reference(x)), 6, 1e-300, 1.9999999999},
    {DoubleOp::erfcx, "erfcx", UNARY(std::exp(x* x) * std::erfc(x)), 4, -26, 49},
    {DoubleOp::normcdf, "normcdf", UNARY(normcdf_reference(x)), 5, -37, 9},
    {DoubleOp::normcdfinv, "normcdfinv", UNARY(-std::sqrt(2.0L) * erfcinv_reference(2 * x)), 8,
     1e-300, 0.9999999999},
    {DoubleOp::lgamma, "lgamma", UNARY(std::lgamma(x)), 4, 0.01, 1e300},
    {DoubleOp::tgamma, "tgamma", UNARY(std::tgamma(x)), 10, 0.01, 170},
    {DoubleOp::pow, "pow", BINARY(std::pow(x, y)), 2, 1e-3, 1e3, -100, 100},
    {DoubleOp::atan2, "atan2", BINARY(std::atan2(x, y)), 2, -1e100, 1e100, -1e100, 1e100},
    {DoubleOp::hypot, "hypot", BINARY(std::hypot(x, y)), 2, -1e300, 1e300, -1e300, 1e300},
    {DoubleOp::rhypot, "rhypot", BINARY(1 / std::hypot(x, y)), 1, -1e300, 1e300, -1e300, 1e300},
    {DoubleOp::fmod, "fmod", BINARY(std::fmod(x, y)), 0, -1e300, 1e300, -1e3, 1e3},
    {DoubleOp::norm3d, "norm3d", [](Ld x, Ld y, Ld z) { return std::sqrt(x * x + y * y + z * z); },
     2, -1e300, 1e300, -1e300, 1e300},
    {DoubleOp::rnorm3d, "rnorm3d",
     [](Ld x, Ld y, Ld z) { return 1 / std::sqrt(x * x + y * y + z * z); }, 1, -1e300, 1e300,
     -1e300, 1e300},
};

// Uploads the three arguments, launches one operation over all elements and reads the results
// back. N comes from x, so y and z must be at least as long; functions of fewer arguments still
// need arrays there.
template <typename T, typename Op>
std::vector<T> run(Op op, const std::vector<T>& x, const std::vector<T>& y,
                   const std::vector<T>& z) {
  DeviceBuffer<T> dx(x), dy(y), dz(z), out(std::vector<T>(x.size()));
  cudaError_t status;
  // The branch has to be constexpr: each launcher takes its own enum, and the call for the other
  // type would not compile.
  if constexpr (std::is_same_v<T, float>) {
    status = float_operation(op, dx.get(), dy.get(), dz.get(), out.get(), int(x.size()));
  } else {
    status = double_operation(op, dx.get(), dy.get(), dz.get(), out.get(), int(x.size()));
  }
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
  // return one.
  EXPECT_EQ(status, cudaSuccess);
  return out.read();
}

// Runs one table row over a spread of inputs and reports only the worst element, so a bad function
// gives one message instead of thousands.
template <typename T, typename Op>
void check_within_bounds(const MathCase<Op>& c, unsigned seed) {
  const std::vector<T> x = spread<T>(T(c.lo), T(c.hi), seed);
  const bool more = c.y_hi > c.y_lo;
  // Different seeds keep y and z from repeating each other or x. Asking for 4000 rather than 3000
  // draws makes them likely to be long enough.
  std::vector<T> y = more ? spread<T>(T(c.y_lo), T(c.y_hi), seed + 1, 4000) : x;
  std::vector<T> z = more ? spread<T>(T(c.y_lo), T(c.y_hi), seed + 2, 4000) : x;
  // Cuts the arguments to the length of x, or pads them with 1 where the range filter left too
  // few, so the kernel does not read past their end.
  y.resize(x.size(), T(1));
  z.resize(x.size(), T(1));
  const std::vector<T> got = run(c.op, x, y, z);
  double worst = 0;
  size_t at = 0;
  for (size_t k = 0; k < x.size(); ++k) {
    // The inputs widen to long double without error, so the reference sees exactly what the kernel
    // saw.
    const double e = ulps_from(got[k], c.reference(x[k], y[k], z[k]));
    if (e > worst) worst = e, at = k;
  }
  // The reference's own error is far below 2^-10 ulps.
  EXPECT_LE(worst, c.bound + 0.5 + 0x1p-10)
      << c.name << "(" << x[at] << ", " << y[at] << ", " << z[at] << ") = " << got[at]
      << ", exactly " << static_cast<double>(c.reference(x[at], y[at], z[at]));
}

TEST(MathFunctions, SinglePrecisionWithinTheDocumentedErrorBounds) {
  unsigned seed = 1;
  // A seed per row gives the functions different inputs that are the same in each run. Inserting a
  // row shifts the seeds of the later ones.
  for (const auto& c : kFloatCases) check_within_bounds<float>(c, seed++);
}

TEST(MathFunctions, DoublePrecisionWithinTheDocumentedErrorBounds) {
  unsigned seed = 100;
  for (const auto& c : kDoubleCases) check_within_bounds<double>(c, seed++);
}

// Results the GPU defines exactly at the edges: exact zeros of sinpi and cospi at any size,
// the inverse functions' infinities, NaN of an argument outside the domain, the fast power and
// division's own rules, and min and max of NaN (the other operand).
TEST(MathFunctions, ExactResultsAtTheEdges) {
  const float inf = INFINITY, nan = NAN;
  // Arguments a function does not take are 0. Several rows differ from what plain mathematics or
  // the C library gives: fast_powf(-2, 2) wants NaN, not 4, and fdividef(1, 2^127) wants 0
  // although the quotient is a representable subnormal. Others separate near twins: at 2.5 roundf
  // wants 3 and rintf 2.
  const struct {
    FloatOp op;
    float x, y, z, want;
  } cases[] = {
      {FloatOp::sinpif, 1, 0, 0, 0},
      {FloatOp::sinpif, 3e7f, 0, 0, 0},
      {FloatOp::sinpif, 0.5f, 0, 0, 1},
      {FloatOp::sinpif, -0.5f, 0, 0, -1},
      {FloatOp::cospif, 0.5f, 0, 0, 0},
      {FloatOp::cospif, 1, 0, 0, -1},
      {FloatOp::cospif, 1e8f, 0, 0, 1},
      {FloatOp::cospif, 1e8f + 8, 0, 0, 1},
      {FloatOp::erfinvf, 1, 0, 0, inf},
      {FloatOp::erfinvf, -1, 0, 0, -inf},
      {FloatOp::erfinvf, 1.5f, 0, 0, nan},
      {FloatOp::erfinvf, 0, 0, 0, 0},
      {FloatOp::erfcinvf, 0, 0, 0, inf},
      {FloatOp::erfcinvf, 2, 0, 0, -inf},
      {FloatOp::erfcinvf, 1, 0, 0, 0},
      {FloatOp::erfcinvf, -1, 0, 0, nan},
      {FloatOp::normcdfinvf, 0.5f, 0, 0, 0},
      {FloatOp::normcdfinvf, 0, 0, 0, -inf},
      {FloatOp::normcdff, 0, 0, 0, 0.5f},
      {FloatOp::normcdff, -inf, 0, 0, 0},
      {FloatOp::norm3df, 3, 4, 12, 13},
      {FloatOp::norm3df, nan, inf, 1, inf},
      {FloatOp::rnorm3df, 0, 0, 0, inf},
      {FloatOp::rsqrtf, 4, 0, 0, 0.5f},
      {FloatOp::rsqrtf, 0, 0, 0, inf},
      {FloatOp::rsqrtf, -1, 0, 0, nan},
      {FloatOp::fast_powf, -2, 2, 0, nan},
      {FloatOp::fast_powf, 2, 10, 0, 1024},
      {FloatOp::fdividef, 1, 0x1p127f, 0, 0},
      {FloatOp::fdividef, inf, 0x1p127f, 0, nan},
      {FloatOp::fdividef, 1, 4, 0, 0.25f},
      {FloatOp::saturatef, nan, 0, 0, 0},
      {FloatOp::saturatef, 2, 0, 0, 1},
      {FloatOp::saturatef, -2, 0, 0, 0},
      {FloatOp::saturatef, 0.25f, 0, 0, 0.25f},
      {FloatOp::fmaxf, nan, 1, 0, 1},
      {FloatOp::fminf, 1, nan, 0, 1},
      {FloatOp::max, nan, -1, 0, -1},
      {FloatOp::min, 2, -3, 0, -3},
      {FloatOp::fabsf, -2.5f, 0, 0, 2.5f},
      {FloatOp::roundf, 2.5f, 0, 0, 3},
      {FloatOp::rintf, 2.5f, 0, 0, 2},
      {FloatOp::rintf, 3.5f, 0, 0, 4},
      {FloatOp::truncf, -2.7f, 0, 0, -2},
      {FloatOp::floorf, -2.5f, 0, 0, -3},
      {FloatOp::ceilf, -2.5f, 0, 0, -2},
      {FloatOp::fmodf, 7, -3, 0, 1},
  };
  for (const auto& c : cases) {
    const std::vector<float> got =
        run(c.op, std::vector<float>{c.x}, std::vector<float>{c.y}, std::vector<float>{c.z});
    // A distance of 0 accepts two NaNs or the same infinity, which == could not do for NaN. It
    // does not check the sign of a zero.
    EXPECT_EQ(ulps_from(got[0], Ld{c.want}), 0)
        << "operation " << int(c.op) << " of (" << c.x << ", " << c.y << ", " << c.z
        << ") = " << got[0] << ", want " << c.want;
  }
}

// --- Rounding directions -------------------------------------------------------------------

enum Direction { kNearest, kTowardZero, kUp, kDown };

// The value s + t, t being zero or smaller than half a long double ulp of s with the sign
// given, rounded to T in direction d: s alone is the nearest long double to the exact value,
// so no value of T lies strictly between the two.
template <typename T>
T round_exact(Ld s, int tail, Direction d) {
  // True if v lies strictly below s + t; when v equals s, the tail's sign decides. The lambda
  // after it mirrors this.
  const auto below = [&](T v) { return Ld(v) < s || (Ld(v) == s && tail > 0); };
  const auto above = [&](T v) { return Ld(v) > s || (Ld(v) == s && tail < 0); };
  // The cast may land on either neighbour, so the loop steps down until the value is no longer
  // above the exact one. That leaves the largest T not above it. An s beyond the range casts to
  // infinity and steps back to the largest finite value.
  T down = static_cast<T>(s);
  while (above(down)) down = std::nextafter(down, -std::numeric_limits<T>::infinity());
  // The smallest T not below the exact value; it stays equal to down when the value is
  // representable. For 1 + 2^-24 in float, down is 1 and up is 1 + 2^-23.
  T up = down;
  while (below(up)) up = std::nextafter(up, std::numeric_limits<T>::infinity());
  // With s = 0 the tail alone carries the sign, as after a result too small for s to show.
  const bool negative = s < 0 || (s == 0 && tail < 0);
  switch (d) {
    case kDown:
      return down;
    case kUp:
      return up;
    case kTowardZero:
      return negative ? up : down;
    case kNearest:
      break;
  }
  // An exact result needs no choice, and infinities leave here too, before distances to them would
  // turn into NaN.
  if (down == up) return down;
  // Past the largest finite value, infinity counts as the next power of two.
  const auto value = [](T v) {
    // For float infinity stands for 2^128. The midpoint to the largest value is then 2^128 -
    // 2^103, and a tie there goes to infinity, whose bit pattern is even.
    return std::isinf(v) ? std::copysign(std::ldexp(1.0L, std::numeric_limits<T>::max_exponent), v)
                         : Ld(v);
  };
  const Ld to_down = s - value(down), to_up = value(up) - s;
  if (to_down != to_up) return to_down < to_up ? down : up;
  // s sits on the midpoint but the exact value does not: the part left out pulls it to one side.
  // Only a tail of 0 is a true tie.
  if (tail != 0) return tail < 0 ? down : up;
  return (ordinal(down) & 1) == 0 ? down : up;  // a tie goes to the even one
}

// NaN gives 0, since both comparisons are false. The functions below rely on it: an infinite
// result makes their residual NaN, and the tail then comes out as 0.
int sign(Ld v) { return (v > 0) - (v < 0); }

// The exact result of op as a long double and the sign of what it leaves out: a sum by the
// error-free transformation, a product exactly (float) or with its error from fma (double), a
// quotient and a root with the sign of their residuals.
struct Exact {
  // The nearest long double to the exact result; NaN where the operation has none, such as the
  // root of a negative number.
  Ld value;
  // 1 if the exact result is above value, -1 if below, 0 if value is exact.
  int tail;
};
Exact exact_sum(Ld a, Ld b) {
  const Ld s = a + b;
  // bb is the part of b that reached s; what a and b each lost is added up next. It works for
  // either order of magnitude but needs round-to-nearest. With a = 1 and b = 2^-100, s is 1, bb is
  // 0 and the loss is 2^-100, so the tail is 1.
  const Ld bb = s - a;
  return {s, sign((a - (s - bb)) + (b - bb))};
}
Exact exact_product(Ld a, Ld b) {
  const Ld p = a * b;
  // fma rounds once, so it yields the sign of ab - p truly. Two floats give at most 48 significant
  // bits, which a 64-bit significand holds, while two doubles can need 106.
  return {p, sign(std::fma(a, b, -p))};
}
Exact exact_quotient(Ld a, Ld b) {
  const Ld q = a / b;
  // The true quotient minus q is (a - qb) / b, so the residual's sign has to be flipped for a
  // negative divisor.
  return {q, sign(std::fma(-q, b, a)) * sign(b)};
}
Exact exact_root(Ld a) {
  const Ld r = std::sqrt(a);
  // r is not negative, so a - r^2 has the same sign as the true root minus r.
  return {r, sign(std::fma(-r, r, a))};
}

struct RoundedCase {
  const char* name;
  int first;  // the operation's number in the direction rn; rz, ru and rd follow, in steps
  std::function<Exact(Ld, Ld, Ld)> exact;
};

// Returns 4012 values for any seed and width: 4000 random ones, then six edge values in both
// signs. The equal lengths let check_rounded combine three such lists element by element.
template <typename T>
std::vector<T> rounding_inputs(unsigned seed, bool narrow) {
  std::mt19937_64 random(seed);
  std::vector<T> v;
  // Exponents this far apart make many sums lose nearly all of the smaller operand, which is where
  // the directions differ.
  std::uniform_int_distribution<int> exponent(-60, 60);
  std::uniform_int_distribution<uint64_t> bits;
  for (int k = 0; k < 4000; ++k) {
    // Significands of at most 26 bits for the double fma, whose products are then exact.
    const uint64_t mantissa = narrow ? bits(random) >> 38 : bits(random);
    // Setting the lowest bit rules out a zero significand; the shift by 26 or 64 brings it to at
    // most 1 before the random exponent applies.
    const T x = std::ldexp(T(mantissa | 1), exponent(random) - (narrow ? 26 : 64));
    v.push_back(k % 2 ? x : -x);
  }
  // The largest value has a full significand: not for the narrow inputs.
  const T largest = narrow ? std::ldexp(T(1), std::numeric_limits<T>::max_exponent - 1)
                           : std::numeric_limits<T>::max();
  for (const T edge : {T(0), T(1), largest, std::numeric_limits<T>::min(),
                       std::numeric_limits<T>::denorm_min(), T(3)}) {
    v.push_back(edge);
    v.push_back(-edge);
  }
  return v;
}

template <typename T, typename Op>
void check_rounded(const char* name, int rn, const std::function<Exact(Ld, Ld, Ld)>& exact,
                   bool narrow, unsigned seed) {
  // One operation in all four directions on the same inputs. rn is its number in the nearest
  // group, and exact gives the true result to round.
  const std::vector<T> x = rounding_inputs<T>(seed, narrow);
  std::vector<T> y = rounding_inputs<T>(seed + 1, narrow);
  // The addend may have a full significand even for narrow factors: only the product must be exact
  // before exact_sum takes over.
  std::vector<T> z = rounding_inputs<T>(seed + 2, false);
  // Edge values end both lists, so unreversed each would meet only its own twin; reversed, they
  // meet random values.
  std::reverse(y.begin(), y.end());
  for (size_t k = 0; k < x.size(); k += 7) z[k] = -x[k] * y[k];  // cancellation in the fma
  for (int d = 0; d < 4; ++d) {
    // Relies on seven operations per direction and on Direction having the order rn, rz, ru, rd of
    // the lists. The upward multiplication is rn + 2 + 2 * 7, which is fmul_ru or dmul_ru.
    const Op op = static_cast<Op>(rn + d * 7);
    const std::vector<T> got = run(op, x, y, z);
    int wrong = 0;
    // Five mismatches per direction are enough to show a pattern without flooding the output.
    for (size_t k = 0; k < x.size() && wrong < 5; ++k) {
      const Exact e = exact(x[k], y[k], z[k]);
      // Roots of negative numbers and 0 / 0 end here. round_exact cannot take a NaN, and its
      // ordinal would depend on the payload.
      if (std::isnan(e.value)) {
        if (!std::isnan(got[k])) ++wrong, ADD_FAILURE() << name << " NaN expected";
        continue;
      }
      const T want = round_exact<T>(e.value, e.tail, Direction(d));
      // Comparing ordinals also catches a NaN where a number is due, while +0 and -0 count as
      // equal.
      if (ordinal(got[k]) != ordinal(want)) {
        ++wrong;
        ADD_FAILURE() << name << " in direction " << d << " of (" << x[k] << ", " << y[k] << ", "
                      << z[k] << "): " << got[k] << ", want " << want;
      }
    }
  }
}

// The seven operations of each direction, in the lists' order.
const RoundedCase kRoundedCases[] = {
    {"add", 0, [](Ld a, Ld b, Ld) { return exact_sum(a, b); }},
    {"sub", 1, [](Ld a, Ld b, Ld) { return exact_sum(a, -b); }},
    {"mul", 2, [](Ld a, Ld b, Ld) { return exact_product(a, b); }},
    {"div", 3, [](Ld a, Ld b, Ld) { return exact_quotient(a, b); }},
    {"rcp", 4, [](Ld a, Ld, Ld) { return exact_quotient(1, a); }},
    {"sqrt", 5, [](Ld a, Ld, Ld) { return exact_root(a); }},
    {"fma", 6, [](Ld a, Ld b, Ld c) { return exact_sum(a * b, c); }},
};

TEST(RoundedArithmetic, SinglePrecisionIsExactInEveryDirection) {
  // The rounded operations form the tail of the enum, with this one first; the cases add their
  // offset to it.
  const int rn = static_cast<int>(FloatOp::fadd_rn);
  for (const auto& c : kRoundedCases) {
    // A float product is exact in long double, so the fma's sum is the only rounding.
    check_rounded<float, FloatOp>(c.name, rn + c.first, c.exact, false, 7);
  }
}

TEST(RoundedArithmetic, DoublePrecisionIsExactInEveryDirection) {
  const int rn = static_cast<int>(DoubleOp::dadd_rn);
  for (const auto& c : kRoundedCases) {
    // Only the fma, number 6, gets narrow factors. Other products may be inexact because
    // exact_product reports the tail, but the fma's reference computes a * b as a plain long
    // double.
    check_rounded<double, DoubleOp>(c.name, rn + c.first, c.exact, c.first == 6, 11);
  }
}

// After a launch that rounds upward on every worker, the host and the kernels round to nearest
// again.
TEST(RoundedArithmetic, TheRoundingModeIsPutBack) {
  const size_t n = 1 << 18;  // enough blocks to run on every worker
  // 2^-30 is far less than half an ulp of 1, so the sum is 1 to nearest and 1 + 2^-23 upward: one
  // addition tells the two modes apart.
  const std::vector<float> one(n, 1.0f), tiny(n, 0x1p-30f);
  const std::vector<float> up = run(FloatOp::fadd_ru, one, tiny, one);
  EXPECT_EQ(up[n - 1], std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  // volatile makes the addition happen at run time, in the mode this thread really has, instead of
  // being folded by the compiler.
  volatile float a = 1.0f, b = 0x1p-30f;
  EXPECT_EQ(a + b, 1.0f);
  for (const float sum : run(FloatOp::fadd_rn, one, tiny, one)) ASSERT_EQ(sum, 1.0f);
  // The float nearest to the root of 2 lies below the exact value, so a worker still rounding
  // upward would return the next one up.
  for (const float root : run(FloatOp::sqrtf, std::vector<float>(n, 2.0f), one, one)) {
    ASSERT_EQ(root, std::sqrt(2.0f));
  }
}

// The sign of X M^2 2^s - 1, exactly: X M^2 is below 2^74.
int against_one(unsigned __int128 product, int s) {
  // The product is a positive integer here, so without a right shift it can equal 1 only if it is
  // 1 itself.
  if (s >= 0) return product == 1 && s == 0 ? 0 : 1;
  // The product is below 2^74 and the divisor above 2^100, so the answer is certain, and the shift
  // below stays within 128 bits.
  if (-s > 100) return -1;
  const unsigned __int128 one = static_cast<unsigned __int128>(1) << -s;
  return product > one ? 1 : product < one ? -1 : 0;
}

// A spread of positive floats' 1/sqrt, rounded once, against the exact test: r is correctly
// rounded if the exact value lies strictly between the midpoints on either side of r, which
// x m^2 against 1 decides in integers.
TEST(RoundedArithmetic, ReciprocalSquareRootIsCorrectlyRounded) {
  std::vector<float> x;
  // Walking the bit patterns covers the subnormals and each binade up to the largest finite value,
  // about 2.1 million inputs in all.
  for (uint32_t bits = 0x00000001; bits < 0x7F800000; bits += 997) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    x.push_back(v);
  }
  const std::vector<float> got = run(FloatOp::frsqrt_rn, x, x, x);
  for (size_t k = 0; k < x.size(); ++k) {
    // x = X 2^(ex - 24) and r = R 2^(er - 24), R in [2^23, 2^24); the midpoints are
    // (2R + 1) 2^(er - 25) and (2R - 1) 2^(er - 25), or (4R - 1) 2^(er - 26) below a power of 2.
    int ex, er;
    // frexp gives a fraction in [1/2, 1), and 24 bits hold a float's significand, so both integers
    // are exact, for subnormal x as well.
    const auto X = static_cast<unsigned __int128>(std::ldexp(std::frexp(x[k], &ex), 24));
    const auto R = static_cast<uint64_t>(std::ldexp(std::frexp(got[k], &er), 24));
    const bool power_of_two = R == (uint64_t{1} << 23);
    // Below a power of two the floats are twice as dense, so that midpoint is nearer. For x = 1, r
    // = 1 has R = 2^23 and er = 1: below is 2^25 - 1 with exponent -25, that is 1 - 2^-25, and
    // above is 2^24 + 1 with exponent -24, that is 1 + 2^-24.
    const uint64_t below = power_of_two ? 4 * R - 1 : 2 * R - 1, above = 2 * R + 1;
    const int below_exponent = power_of_two ? er - 26 : er - 25;
    EXPECT_LT(against_one(X * below * below, ex - 24 + 2 * below_exponent), 0)
        << "1/sqrt(" << x[k] << ") = " << got[k] << " is too small";
    EXPECT_GT(against_one(X * above * above, ex - 24 + 2 * (er - 25)), 0)
        << "1/sqrt(" << x[k] << ") = " << got[k] << " is too large";
    // EXPECT does not stop the loop, so the first failure ends it here.
    if (HasFailure()) break;
  }
}

// --- Conversions ---------------------------------------------------------------------------

// x rounded to an integer in direction d, then saturated to I as the GPU converts: a NaN gives
// 0 from a float to a 32-bit type and the lowest pattern with the top bit set otherwise.
template <typename I, typename F>
I gpu_conversion(F x, Direction d) {
  if (std::isnan(x)) {
    // The other combinations get the top bit alone: 0x80000000 for a double to a 32-bit type, and
    // the 64-bit equivalent for the long types.
    if (std::is_same_v<F, float> && sizeof(I) == 4) return 0;
    return static_cast<I>(uint64_t{1} << (8 * sizeof(I) - 1));
  }
  // nearbyint follows the host's rounding mode, which must be to nearest, and sends ties to the
  // even integer: 2.5 becomes 2 and 3.5 becomes 4.
  const Ld v = d == kNearest      ? std::nearbyint(Ld(x))
               : d == kTowardZero ? std::trunc(Ld(x))
               : d == kUp         ? std::ceil(Ld(x))
                                  : std::floor(Ld(x));
  // Saturating before the cast is necessary, as converting an out-of-range value is undefined in
  // C++. 3e9 to int gives 2147483647, and -1.5 rounded down to unsigned gives 0.
  if (v >= Ld(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  if (v <= Ld(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}

template <typename T>
std::vector<T> conversion_inputs(unsigned seed) {
  std::vector<T> v;
  // The halves are ties, and the powers of two are the limits of the integer types and of the
  // significands. 2^-130 is subnormal as a float and normal as a double.
  for (const Ld edge : {0.0L, 0.5L, 1.0L, 1.5L, 2.5L, 3.5L, 0x1p23L, 0x1p31L, 0x1p32L, 0x1p52L,
                        0x1p63L, 0x1p64L, 1e30L, 0x1p-130L}) {
    const T x = T(edge);
    const T inf = std::numeric_limits<T>::infinity();
    // The neighbours straddle each limit: just below 2^31 a float is 2^31 - 128, which fits an
    // int, while 2^31 itself saturates.
    for (const T e : {x, std::nextafter(x, T(0)), std::nextafter(x, inf)}) {
      v.push_back(e);
      v.push_back(-e);
    }
  }
  for (const T special : {std::numeric_limits<T>::infinity(), std::numeric_limits<T>::quiet_NaN(),
                          std::numeric_limits<T>::max(), std::numeric_limits<T>::denorm_min()}) {
    v.push_back(special);
    v.push_back(-special);
  }
  std::mt19937_64 random(seed);
  // Magnitudes from 1/16 to 2^70 cover pure fractions as well as values too large for 64 bits.
  std::uniform_real_distribution<double> exponent(-4, 70);
  for (int k = 0; k < 20000; ++k) {
    const T x = T(std::exp2(exponent(random)));
    v.push_back(k % 2 ? x : -x);
  }
  return v;
}

TEST(Conversions, FloatAndDoubleToIntegersSaturateAsOnTheGpu) {
  const std::vector<float> fx = conversion_inputs<float>(3);
  const std::vector<double> dx = conversion_inputs<double>(4);
  for (int d = 0; d < 4; ++d) {
    DeviceBuffer<float> d_fx(fx);
    DeviceBuffer<FloatConversions> fout(std::vector<FloatConversions>(fx.size()));
    ASSERT_EQ(convert_floats(d, d_fx.get(), fout.get(), int(fx.size())), cudaSuccess);
    const std::vector<FloatConversions> f = fout.read();
    for (size_t k = 0; k < fx.size(); ++k) {
      // d goes to the launcher as a plain number and to the reference as a Direction, so both must
      // count the directions alike.
      const Direction r = Direction(d);
      ASSERT_EQ(f[k].to_int, gpu_conversion<int>(fx[k], r)) << fx[k] << " in direction " << d;
      ASSERT_EQ(f[k].to_uint, gpu_conversion<unsigned>(fx[k], r)) << fx[k] << " " << d;
      ASSERT_EQ(f[k].to_ll, gpu_conversion<long long>(fx[k], r)) << fx[k] << " " << d;
      ASSERT_EQ(f[k].to_ull, gpu_conversion<unsigned long long>(fx[k], r)) << fx[k] << " " << d;
    }
    DeviceBuffer<double> d_dx(dx);
    DeviceBuffer<DoubleConversions> dout(std::vector<DoubleConversions>(dx.size()));
    ASSERT_EQ(convert_doubles(d, d_dx.get(), dout.get(), int(dx.size())), cudaSuccess);
    const std::vector<DoubleConversions> g = dout.read();
    for (size_t k = 0; k < dx.size(); ++k) {
      const Direction r = Direction(d);
      ASSERT_EQ(g[k].to_int, gpu_conversion<int>(dx[k], r)) << dx[k] << " in direction " << d;
      ASSERT_EQ(g[k].to_uint, gpu_conversion<unsigned>(dx[k], r)) << dx[k] << " " << d;
      ASSERT_EQ(g[k].to_ll, gpu_conversion<long long>(dx[k], r)) << dx[k] << " " << d;
      ASSERT_EQ(g[k].to_ull, gpu_conversion<unsigned long long>(dx[k], r)) << dx[k] << " " << d;
      // Only NaN-ness is compared, since the payload is not fixed and round_exact takes no NaN.
      if (std::isnan(dx[k])) {
        ASSERT_TRUE(std::isnan(g[k].to_float));
      } else {
        // A double fits a long double exactly, hence the tail of 0. Beyond float's range the
        // direction decides between the largest finite value and infinity.
        ASSERT_EQ(ordinal(g[k].to_float), ordinal(round_exact<float>(dx[k], 0, r))) << dx[k];
      }
    }
  }
}

TEST(Conversions, IntegersToFloatAndDoubleRoundInEveryDirection) {
  // 16777217 = 2^24 + 1 is the first integer a float cannot hold: 16777216 to nearest and
  // downward, 16777218 upward. 2^53 + 1 does the same for double. The lowest values are written as
  // a subtraction because their magnitude does not fit the signed type.
  std::vector<long long> x = {0,
                              1,
                              -1,
                              16777217,
                              -16777217,
                              2147483647,
                              -2147483647 - 1,
                              (1LL << 53) + 1,
                              -(1LL << 53) - 1,
                              9223372036854775807LL,
                              -9223372036854775807LL - 1};
  std::mt19937_64 random(5);
  // Shifts of 0 to 63 give all bit lengths; negative values come from the unshifted draws.
  for (int k = 0; k < 20000; ++k) x.push_back(static_cast<long long>(random() >> (k % 64)));
  DeviceBuffer<long long> d_x(x);
  for (int d = 0; d < 4; ++d) {
    DeviceBuffer<IntegerConversions> out(std::vector<IntegerConversions>(x.size()));
    ASSERT_EQ(convert_integers(d, d_x.get(), out.get(), int(x.size())), cudaSuccess);
    const std::vector<IntegerConversions> got = out.read();
    for (size_t k = 0; k < x.size(); ++k) {
      const Direction r = Direction(d);
      const long long v = x[k];
      // The same 64 bits read as unsigned: -1 becomes 2^64 - 1, which needs a 64-bit significand
      // to enter round_exact unrounded.
      const auto u = static_cast<unsigned long long>(v);
      // The 32-bit conversions see just the low half of v, so the reference truncates first.
      ASSERT_EQ(got[k].from_int, round_exact<float>(static_cast<int>(v), 0, r)) << v << " " << d;
      ASSERT_EQ(got[k].from_uint, round_exact<float>(static_cast<unsigned>(v), 0, r)) << v;
      ASSERT_EQ(got[k].from_ll, round_exact<float>(v, 0, r)) << v << " " << d;
      ASSERT_EQ(got[k].from_ull, round_exact<float>(u, 0, r)) << u << " " << d;
      ASSERT_EQ(got[k].from_ll_double, round_exact<double>(v, 0, r)) << v << " " << d;
      ASSERT_EQ(got[k].from_ull_double, round_exact<double>(u, 0, r)) << u << " " << d;
    }
  }
}

// The reinterpretations keep every bit, and __float2uint_rz is the conventions header's rule.
TEST(Conversions, BitsAndTheConventionsHeaderAgree) {
  // These intrinsics are called directly on the host, without a launch.
  EXPECT_EQ(__float_as_int(-1.0f), int(0xBF800000u));
  EXPECT_EQ(__float_as_uint(1.0f), 0x3F800000u);
  EXPECT_EQ(__int_as_float(0x40490FDB), 3.14159274f);
  EXPECT_EQ(__uint_as_float(0x7F800000u), INFINITY);
  EXPECT_EQ(__double_as_longlong(-2.0), static_cast<long long>(0xC000000000000000ull));
  EXPECT_EQ(__longlong_as_double(0x3FF0000000000000ll), 1.0);
  EXPECT_EQ(__double2hiint(-2.0), int(0xC0000000u));
  // The pair is built from a high and a low word, and the low one must come back as -3, signed,
  // without disturbing the 7.
  EXPECT_EQ(__double2loint(__hiloint2double(7, -3)), -3);
  EXPECT_EQ(__double2hiint(__hiloint2double(7, -3)), 7);
  for (const float x : conversion_inputs<float>(6)) {
    ASSERT_EQ(gpu_float_to_uint(x), __float2uint_rz(x)) << x;
  }
}

// --- Integer intrinsics --------------------------------------------------------------------

// Each intrinsic as its definition reads, bit by bit or in wider arithmetic.
IntegerResults integer_reference(uint64_t a, uint64_t b, uint64_t c) {
  const uint32_t ua = uint32_t(a), ub = uint32_t(b), uc = uint32_t(c);
  const int32_t sa = int32_t(ua), sb = int32_t(ub);
  const int64_t la = int64_t(a), lb = int64_t(b);
  const auto bit = [](uint64_t v, int k) { return int(v >> k & 1); };
  // Zeroing matters beyond the counters: ffs and ffsll keep 0 when no bit is set, and brev, brevll
  // and byte_perm are built up by OR.
  IntegerResults r = {};
  for (int k = 0; k < 64; ++k) {
    r.popcll += bit(a, k);
    if (k < 32) r.popc += bit(ua, k);
    if (k < 32) r.brev |= unsigned(bit(ua, k)) << (31 - k);
    r.brevll |= uint64_t(bit(a, k)) << (63 - k);
  }
  // The answer for 0, where the loop finds no set bit; for 1 the loop stops at k = 0 and gives 31.
  r.clz = 32;
  for (int k = 31; k >= 0; --k) {
    if (bit(ua, k)) {
      r.clz = 31 - k;
      break;
    }
  }
  r.clzll = 64;
  for (int k = 63; k >= 0; --k) {
    if (bit(a, k)) {
      r.clzll = 63 - k;
      break;
    }
  }
  for (int k = 0; k < 32; ++k) {
    if (bit(ua, k)) {
      // Positions count from 1, so 8 gives 4 and 0 stays free to mean that no bit is set.
      r.ffs = k + 1;
      break;
    }
  }
  for (int k = 0; k < 64; ++k) {
    if (bit(a, k)) {
      r.ffsll = k + 1;
      break;
    }
  }
  const uint8_t bytes[8] = {uint8_t(ua), uint8_t(ua >> 8), uint8_t(ua >> 16), uint8_t(ua >> 24),
                            uint8_t(ub), uint8_t(ub >> 8), uint8_t(ub >> 16), uint8_t(ub >> 24)};
  // Nibble k of c picks the source of byte k by its low three bits: 0x3210 returns a and 0x7654
  // returns b.
  for (int k = 0; k < 4; ++k) r.byte_perm |= unsigned(bytes[(uc >> (4 * k)) & 7]) << (8 * k);
  // Sign-extends the low 24 bits: 0xFFFFFF becomes -1 and 0x800000 becomes -8388608.
  const auto low24 = [](uint32_t v) {
    const int64_t x = v & 0xFFFFFF;
    return x >= 0x800000 ? x - 0x1000000 : x;
  };
  r.mul24 = int32_t(uint32_t(uint64_t(low24(ua) * low24(ub))));
  r.umul24 = uint32_t(uint64_t(ua & 0xFFFFFF) * (ub & 0xFFFFFF));
  // C++ division truncates, so a negative n with a remainder needs one less; d must be positive. A
  // product of -1 divided by 2^32 thus gives -1, the high word of its two's complement form.
  const auto floor_div = [](__int128 n, __int128 d) { return n / d - (n % d != 0 && (n < 0)); };
  r.mulhi = int32_t(floor_div(__int128(sa) * sb, __int128(1) << 32));
  r.umulhi = uint32_t((uint64_t(ua) * ub) >> 32);
  // The high half of the unsigned 64-bit product by 32-bit limbs, the signed one corrected.
  const uint64_t a0 = uint32_t(a), a1 = a >> 32, b0 = uint32_t(b), b1 = b >> 32;
  // Three terms below 2^32 cannot overflow 64 bits; the upper half of their sum is the carry into
  // the high word.
  const uint64_t middle = (a0 * b0 >> 32) + uint32_t(a1 * b0) + uint32_t(a0 * b1);
  r.umul64hi = a1 * b1 + (a1 * b0 >> 32) + (a0 * b1 >> 32) + (middle >> 32);
  // A negative factor read as unsigned is 2^64 too large, which adds the other factor to the high
  // half. For -1 times -1 the unsigned high half is 2^64 - 2, and taking away both factors leaves
  // 0.
  r.mul64hi = int64_t(r.umul64hi - (la < 0 ? b : 0) - (lb < 0 ? a : 0));
  // The difference of two ints can need 33 bits, so it is taken in 64; adding c then wraps modulo
  // 2^32.
  r.sad = uint32_t(uint64_t(std::llabs(int64_t(sa) - sb)) + uc);
  r.usad = uint32_t((ua > ub ? uint64_t(ua) - ub : uint64_t(ub) - ua) + uc);
  // Halves round down and, with the extra 1 on the next line, up: for -3 and 0 the results are -2
  // and -1.
  r.hadd = int32_t(floor_div(int64_t(sa) + sb, 2));
  r.rhadd = int32_t(floor_div(int64_t(sa) + sb + 1, 2));
  r.uhadd = uint32_t((uint64_t(ua) + ub) / 2);
  r.urhadd = uint32_t((uint64_t(ua) + ub + 1) / 2);
  // hi:lo shifted by n one bit at a time.
  const auto shifted = [&](unsigned n, bool left) {
    uint64_t v = uint64_t(ub) << 32 | ua;
    for (unsigned k = 0; k < n; ++k) v = left ? v << 1 : v >> 1;
    return v;
  };
  // The plain forms take the count modulo 32, the clamped ones stop at 32. A count of 40 shifts by
  // 8 here, but the clamped left shift returns all of a and the clamped right shift all of b.
  r.funnelshift_l = uint32_t(shifted(uc % 32, true) >> 32);
  r.funnelshift_lc = uint32_t(shifted(std::min(uc, 32u), true) >> 32);
  r.funnelshift_r = uint32_t(shifted(uc % 32, false));
  r.funnelshift_rc = uint32_t(shifted(std::min(uc, 32u), false));
  r.min_int = std::min(sa, sb);
  r.max_int = std::max(sa, sb);
  // The lowest int has no positive counterpart; the expected result is 0, and testing for it first
  // keeps -sa from overflowing.
  r.abs_int = sa == std::numeric_limits<int32_t>::min() ? 0 : sa < 0 ? -sa : sa;
  r.min_uint = std::min(ua, ub);
  r.max_uint = std::max(ua, ub);
  // Mixed operands compare as unsigned, so -1 counts as 4294967295.
  r.min_mixed = std::min(uint32_t(sa), ub);
  r.min_ll = std::min(la, lb);
  r.max_ll = std::max(la, lb);
  r.abs_ll = la == std::numeric_limits<int64_t>::min() ? 0 : la < 0 ? -la : la;
  r.max_ull = std::max(a, b);
  return r;
}

// The test compares whole records with memcmp, and padding bytes would have unspecified contents.
static_assert(sizeof(IntegerResults) == 7 * 8 + 28 * 4, "IntegerResults has padding");

TEST(IntegerIntrinsics, EdgeValuesAndASpreadFollowTheirDefinitions) {
  // Bit-count and shift limits, the 24-bit sign boundary, and the 32- and 64-bit extremes; 24
  // values squared times 8 for c make 4608 cases.
  const uint64_t edges[] = {0,          1,          2,           3,
                            23,         24,         31,          32,
                            33,         63,         64,          0x7FFFFF,
                            0x800000,   0xFFFFFF,   0x1000000,   0x7FFFFFFF,
                            0x80000000, 0xFFFFFFFF, 0x100000000, 0x0123456789ABCDEF,
                            ~0ull >> 1, 1ull << 63, ~0ull,       0xFFFFFFFF80000000ull};
  std::vector<unsigned long long> a, b, c;
  for (const uint64_t x : edges) {
    for (const uint64_t y : edges) {
      for (const uint64_t z : {uint64_t{0}, uint64_t{7}, uint64_t{31}, uint64_t{32}, uint64_t{40},
                               uint64_t{0x3210}, uint64_t{0x7654}, uint64_t{0xFFFFFFFF}}) {
        a.push_back(x), b.push_back(y), c.push_back(z);
      }
    }
  }
  std::mt19937_64 random(9);
  for (int k = 0; k < 50000; ++k) {
    a.push_back(random() >> (k % 64));
    // b changes its width at a slower pace than a, so that short and long operands meet in many
    // combinations.
    b.push_back(random() >> (k / 7 % 64));
    // Two of three values of c stay below 70, around the shift limits of 32 and 64; the rest
    // exercise the whole word.
    c.push_back(k % 3 ? random() % 70 : random());
  }
  DeviceBuffer<unsigned long long> da(a), db(b), dc(c);
  DeviceBuffer<IntegerResults> out(std::vector<IntegerResults>(a.size()));
  ASSERT_EQ(integer_intrinsics(da.get(), db.get(), dc.get(), out.get(), int(a.size())),
            cudaSuccess);
  const std::vector<IntegerResults> got = out.read();
  for (size_t k = 0; k < a.size(); ++k) {
    const IntegerResults want = integer_reference(a[k], b[k], c[k]);
    // The message gives the inputs but not the field that differs; integer_reference can be rerun
    // on them to find it.
    ASSERT_EQ(std::memcmp(&got[k], &want, sizeof want), 0)
        << std::hex << "a 0x" << a[k] << ", b 0x" << b[k] << ", c 0x" << c[k];
  }
}

// --- Clocks, loads and output ---------------------------------------------------------------

TEST(DeviceServices, ClockSleepReadOnlyLoadAndPrintf) {
  const int n = 300;
  std::vector<int> in(n);
  for (int k = 0; k < n; ++k) in[k] = k * k - 7;
  // Braces are needed: in parentheses the vector of n would be read as a function's parameter
  // called n.
  DeviceBuffer<int> d_in(in), loaded{std::vector<int>(n)};
  DeviceBuffer<long long> ticks{std::vector<long long>(n)};
  testing::internal::CaptureStdout();
  ASSERT_EQ(device_services(d_in.get(), ticks.get(), loaded.get(), n), cudaSuccess);
  // Device printf output is buffered and reaches stdout at a synchronization, so this must come
  // before the captured text is fetched.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // The exact match also shows that just one of the 300 threads printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kernel of 300 threads\n");
  EXPECT_EQ(loaded.read(), in);
  for (const long long t : ticks.read()) ASSERT_GT(t, 0) << "clock64() did not advance";
}

}  // namespace
