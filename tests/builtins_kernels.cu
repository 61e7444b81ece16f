// Kernels that apply the device built-ins to arrays, one thread per element, with no include
// beyond <cuda_runtime.h> for the built-ins. The same source builds under both back ends.
#include <cuda_runtime.h>

#include <climits>

#include "builtins_kernels.h"
#include "gpu_conventions.h"

namespace {

const unsigned kThreads = 128;

__device__ float sincos_sin(float x) {
  float s, c;
  sincosf(x, &s, &c);
  return s;
}
__device__ float sincos_cos(float x) {
  float s, c;
  __sincosf(x, &s, &c);
  return c;
}

}  // namespace

#define CASE(name, expression) \
  case decltype(op)::name:     \
    out[i] = (expression);     \
    break;

__global__ void float_kernel(FloatOp op, const float* xs, const float* ys, const float* zs,
                             float* out, int N) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= N) return;
  const float x = xs[i], y = ys[i], z = zs[i];
  switch (op) { FLOAT_FUNCTIONS(CASE) ROUNDINGS(CASE, ROUNDED_FLOAT_OPERATIONS) }
}

__global__ void double_kernel(DoubleOp op, const double* xs, const double* ys, const double* zs,
                              double* out, int N) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= N) return;
  const double x = xs[i], y = ys[i], z = zs[i];
  switch (op) { DOUBLE_FUNCTIONS(CASE) ROUNDINGS(CASE, ROUNDED_DOUBLE_OPERATIONS) }
}
#undef CASE

// The conversions of one rounding direction, as a kernel of their own each.
#define CONVERSION_KERNELS(r)                                                                \
  __global__ void convert_floats_##r(const float* x, FloatConversions* out, int N) {         \
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);                   \
    if (i >= N) return;                                                                      \
    out[i] = {__float2int_##r(x[i]), __float2uint_##r(x[i]), __float2ll_##r(x[i]),           \
              __float2ull_##r(x[i])};                                                        \
  }                                                                                          \
  __global__ void convert_doubles_##r(const double* x, DoubleConversions* out, int N) {      \
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);                   \
    if (i >= N) return;                                                                      \
    out[i] = {__double2int_##r(x[i]), __double2uint_##r(x[i]), __double2ll_##r(x[i]),        \
              __double2ull_##r(x[i]), __double2float_##r(x[i])};                             \
  }                                                                                          \
  __global__ void convert_integers_##r(const long long* x, IntegerConversions* out, int N) { \
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);                   \
    if (i >= N) return;                                                                      \
    const long long v = x[i];                                                                \
    out[i] = {__int2float_##r(static_cast<int>(v)),                                          \
              __uint2float_##r(static_cast<unsigned>(v)),                                    \
              __ll2float_##r(v),                                                             \
              __ull2float_##r(static_cast<unsigned long long>(v)),                           \
              __ll2double_##r(v),                                                            \
              __ull2double_##r(static_cast<unsigned long long>(v))};                         \
  }
CONVERSION_KERNELS(rn)
CONVERSION_KERNELS(rz)
CONVERSION_KERNELS(ru)
CONVERSION_KERNELS(rd)
#undef CONVERSION_KERNELS

__global__ void integer_kernel(const unsigned long long* as, const unsigned long long* bs,
                               const unsigned long long* cs, IntegerResults* out, int N) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= N) return;
  const unsigned long long a = as[i], b = bs[i], c = cs[i];
  const unsigned ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b),
                 uc = static_cast<unsigned>(c);
  const int sa = static_cast<int>(ua), sb = static_cast<int>(ub);
  const long long la = static_cast<long long>(a), lb = static_cast<long long>(b);
  IntegerResults r;
  r.popc = __popc(ua);
  r.popcll = __popcll(a);
  r.clz = __clz(sa);
  r.clzll = __clzll(la);
  r.ffs = __ffs(sa);
  r.ffsll = __ffsll(la);
  r.brev = __brev(ua);
  r.brevll = __brevll(a);
  r.byte_perm = __byte_perm(ua, ub, uc);
  r.mul24 = __mul24(sa, sb);
  r.umul24 = __umul24(ua, ub);
  r.mulhi = __mulhi(sa, sb);
  r.umulhi = __umulhi(ua, ub);
  r.mul64hi = __mul64hi(la, lb);
  r.umul64hi = __umul64hi(a, b);
  r.sad = __sad(sa, sb, uc);
  r.usad = __usad(ua, ub, uc);
  r.hadd = __hadd(sa, sb);
  r.rhadd = __rhadd(sa, sb);
  r.uhadd = __uhadd(ua, ub);
  r.urhadd = __urhadd(ua, ub);
  r.funnelshift_l = __funnelshift_l(ua, ub, uc);
  r.funnelshift_lc = __funnelshift_lc(ua, ub, uc);
  r.funnelshift_r = __funnelshift_r(ua, ub, uc);
  r.funnelshift_rc = __funnelshift_rc(ua, ub, uc);
  r.min_int = min(sa, sb);
  r.max_int = max(sa, sb);
  // abs of the most negative value is undefined in C++ (a GPU gives it back): not asked.
  r.abs_int = abs(sa == INT_MIN ? 0 : sa);
  r.min_uint = min(ua, ub);
  r.max_uint = max(ua, ub);
  r.min_mixed = min(sa, ub);
  r.min_ll = min(la, lb);
  r.max_ll = max(la, lb);
  r.abs_ll = llabs(la == LLONG_MIN ? 0 : la);
  r.max_ull = max(a, b);
  out[i] = r;
}

__global__ void services_kernel(const int* in, long long* ticks, int* loaded, int N) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= N) return;
  const long long start = clock64();
  __nanosleep(1000);
  ticks[i] = clock64() - start;
  loaded[i] = __ldg(&in[i]);
  if (i == 0) printf("kernel of %d threads\n", N);
}

extern "C" cudaError_t float_operation(FloatOp op, const float* x, const float* y, const float* z,
                                       float* out, int N) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, kThreads)), dim3(kThreads));
  return cudaLaunchKernelEx(&config, float_kernel, op, x, y, z, out, N);
}

extern "C" cudaError_t double_operation(DoubleOp op, const double* x, const double* y,
                                        const double* z, double* out, int N) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, kThreads)), dim3(kThreads));
  return cudaLaunchKernelEx(&config, double_kernel, op, x, y, z, out, N);
}

#define LAUNCH_BY_ROUNDING(kernel, ...)                                                            \
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, kThreads)), dim3(kThreads)); \
  switch (r) {                                                                                     \
    case 0:                                                                                        \
      return cudaLaunchKernelEx(&config, kernel##_rn, __VA_ARGS__);                                \
    case 1:                                                                                        \
      return cudaLaunchKernelEx(&config, kernel##_rz, __VA_ARGS__);                                \
    case 2:                                                                                        \
      return cudaLaunchKernelEx(&config, kernel##_ru, __VA_ARGS__);                                \
    default:                                                                                       \
      return cudaLaunchKernelEx(&config, kernel##_rd, __VA_ARGS__);                                \
  }

extern "C" cudaError_t convert_floats(int r, const float* x, FloatConversions* out, int N) {
  LAUNCH_BY_ROUNDING(convert_floats, x, out, N)
}
extern "C" cudaError_t convert_doubles(int r, const double* x, DoubleConversions* out, int N) {
  LAUNCH_BY_ROUNDING(convert_doubles, x, out, N)
}
extern "C" cudaError_t convert_integers(int r, const long long* x, IntegerConversions* out, int N) {
  LAUNCH_BY_ROUNDING(convert_integers, x, out, N)
}
#undef LAUNCH_BY_ROUNDING

extern "C" cudaError_t integer_intrinsics(const unsigned long long* a, const unsigned long long* b,
                                          const unsigned long long* c, IntegerResults* out, int N) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, kThreads)), dim3(kThreads));
  return cudaLaunchKernelEx(&config, integer_kernel, a, b, c, out, N);
}

extern "C" cudaError_t device_services(const int* in, long long* ticks, int* loaded, int N) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(N, kThreads)), dim3(kThreads));
  return cudaLaunchKernelEx(&config, services_kernel, in, ticks, loaded, N);
}
