// What kernels of the real runtime may use and the cpu back end does not provide: each use
// fails to build with one message that names it, rather than as an unknown name or at link.
// Included by <cuda_runtime.h>; not meant to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/unsupported.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <type_traits>

namespace cpu_runtime::detail {

// What a refused call gives, so that the refusal is the build's only error: a warp function
// its value's type, a fetch the type it names, a runtime call a status.
template <typename T, typename... A>
constexpr std::decay_t<T> refused_warp(T&&, A&&...) {
  return {};
}
template <typename T = int, typename... A>
constexpr T refused_fetch(A&&...) {
  return {};
}
template <typename... A>
constexpr cudaError_t refused_call(A&&...) {
  return cudaErrorNotSupported;
}

}  // namespace cpu_runtime::detail

// The messages are spelled as tokens, spaces included: not for the formatter.
// clang-format off
// The message is made one string literal before the pragma reads it: the pragma takes only the
// first literal of several.
#define CPU_RUNTIME_STRING(...) #__VA_ARGS__
#define CPU_RUNTIME_ERROR_PRAGMA(text) _Pragma(#text)
#define CPU_RUNTIME_ERROR(message) CPU_RUNTIME_ERROR_PRAGMA(GCC error message)

// The warp functions without _sync, which the real toolkit dropped for GPUs that schedule
// threads independently. Function-like, since the standard library uses some of these names for
// variables.
#define CPU_RUNTIME_REFUSE_WARP(name, ...)                                                  \
  CPU_RUNTIME_ERROR(CPU_RUNTIME_STRING(                                                      \
      name (a warp function without _sync) is not supported: use name##_sync with a mask)) \
  ::cpu_runtime::detail::refused_warp(__VA_ARGS__)
#define __shfl(...) CPU_RUNTIME_REFUSE_WARP(__shfl, __VA_ARGS__)
#define __shfl_up(...) CPU_RUNTIME_REFUSE_WARP(__shfl_up, __VA_ARGS__)
#define __shfl_down(...) CPU_RUNTIME_REFUSE_WARP(__shfl_down, __VA_ARGS__)
#define __shfl_xor(...) CPU_RUNTIME_REFUSE_WARP(__shfl_xor, __VA_ARGS__)
#define __ballot(...) CPU_RUNTIME_REFUSE_WARP(__ballot, __VA_ARGS__)
#define __any(...) CPU_RUNTIME_REFUSE_WARP(__any, __VA_ARGS__)
#define __all(...) CPU_RUNTIME_REFUSE_WARP(__all, __VA_ARGS__)

// Textures and surfaces: the objects, the calls that make them and the fetches.
#define CPU_RUNTIME_REFUSE_TEXTURE(name) \
  CPU_RUNTIME_ERROR(                     \
      CPU_RUNTIME_STRING(name: textures and surfaces are not supported by the cpu back end))
// clang-format on
#define cudaTextureObject_t CPU_RUNTIME_REFUSE_TEXTURE(cudaTextureObject_t) unsigned long long
#define cudaSurfaceObject_t CPU_RUNTIME_REFUSE_TEXTURE(cudaSurfaceObject_t) unsigned long long
#define CPU_RUNTIME_REFUSED_TEXTURE_CALL(name) \
  CPU_RUNTIME_REFUSE_TEXTURE(name)::cpu_runtime::detail::refused_call
#define CPU_RUNTIME_REFUSED_FETCH(name) \
  CPU_RUNTIME_REFUSE_TEXTURE(name)::cpu_runtime::detail::refused_fetch
#define cudaCreateTextureObject CPU_RUNTIME_REFUSED_TEXTURE_CALL(cudaCreateTextureObject)
#define cudaDestroyTextureObject CPU_RUNTIME_REFUSED_TEXTURE_CALL(cudaDestroyTextureObject)
#define cudaCreateSurfaceObject CPU_RUNTIME_REFUSED_TEXTURE_CALL(cudaCreateSurfaceObject)
#define cudaDestroySurfaceObject CPU_RUNTIME_REFUSED_TEXTURE_CALL(cudaDestroySurfaceObject)
#define tex1Dfetch CPU_RUNTIME_REFUSED_FETCH(tex1Dfetch)
#define tex1D CPU_RUNTIME_REFUSED_FETCH(tex1D)
#define tex2D CPU_RUNTIME_REFUSED_FETCH(tex2D)
#define tex3D CPU_RUNTIME_REFUSED_FETCH(tex3D)
#define surf1Dread CPU_RUNTIME_REFUSED_FETCH(surf1Dread)
#define surf1Dwrite CPU_RUNTIME_REFUSED_FETCH(surf1Dwrite)
#define surf2Dread CPU_RUNTIME_REFUSED_FETCH(surf2Dread)
#define surf2Dwrite CPU_RUNTIME_REFUSED_FETCH(surf2Dwrite)

// The C library declares internal functions named as a math function with two underscores
// (__sqrtf, __exp, ...), which it does not export: a call would compile and then fail at link.
// The GPU has none of them but the fast intrinsics (intrinsics.h), so each is refused where the
// compiler emits a call of it. Clang takes the error attribute only on a function's first
// declaration, which is the C library's, so there each is unavailable instead: refused wherever
// the code names it.
#ifdef __clang__
#define CPU_RUNTIME_REFUSED_DECLARATION unavailable
#else
#define CPU_RUNTIME_REFUSED_DECLARATION error
#endif
#define CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(R, name, ...)                                 \
  extern "C" R name(__VA_ARGS__) noexcept __attribute__((CPU_RUNTIME_REFUSED_DECLARATION( \
      #name " is not a device function: the GPU has no function of this name")));
#define CPU_RUNTIME_REFUSE_UNARY(name)                          \
  CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __##name, double) \
  CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(float, __##name##f, float)
#define CPU_RUNTIME_REFUSE_BINARY(name)                                 \
  CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __##name, double, double) \
  CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(float, __##name##f, float, float)
CPU_RUNTIME_REFUSE_UNARY(acos)
CPU_RUNTIME_REFUSE_UNARY(acosh)
CPU_RUNTIME_REFUSE_UNARY(asin)
CPU_RUNTIME_REFUSE_UNARY(asinh)
CPU_RUNTIME_REFUSE_UNARY(atan)
CPU_RUNTIME_REFUSE_UNARY(atanh)
CPU_RUNTIME_REFUSE_UNARY(cbrt)
CPU_RUNTIME_REFUSE_UNARY(ceil)
CPU_RUNTIME_REFUSE_UNARY(cosh)
CPU_RUNTIME_REFUSE_UNARY(erf)
CPU_RUNTIME_REFUSE_UNARY(erfc)
CPU_RUNTIME_REFUSE_UNARY(exp2)
CPU_RUNTIME_REFUSE_UNARY(expm1)
CPU_RUNTIME_REFUSE_UNARY(fabs)
CPU_RUNTIME_REFUSE_UNARY(floor)
CPU_RUNTIME_REFUSE_UNARY(lgamma)
CPU_RUNTIME_REFUSE_UNARY(log1p)
CPU_RUNTIME_REFUSE_UNARY(rint)
CPU_RUNTIME_REFUSE_UNARY(round)
CPU_RUNTIME_REFUSE_UNARY(sinh)
CPU_RUNTIME_REFUSE_UNARY(sqrt)
CPU_RUNTIME_REFUSE_UNARY(tanh)
CPU_RUNTIME_REFUSE_UNARY(tgamma)
CPU_RUNTIME_REFUSE_UNARY(trunc)
CPU_RUNTIME_REFUSE_BINARY(atan2)
CPU_RUNTIME_REFUSE_BINARY(fdim)
CPU_RUNTIME_REFUSE_BINARY(fmax)
CPU_RUNTIME_REFUSE_BINARY(fmin)
CPU_RUNTIME_REFUSE_BINARY(fmod)
CPU_RUNTIME_REFUSE_BINARY(hypot)
// The double forms of the fast intrinsics' names, whose float forms the GPU has.
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __exp, double)
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __exp10, double)
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __log, double)
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __log2, double)
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __log10, double)
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __sin, double)
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __cos, double)
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __tan, double)
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __pow, double, double)
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(void, __sincos, double, double*, double*)
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(double, __fma, double, double, double)
CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL(float, __fmaf, float, float, float)
#undef CPU_RUNTIME_REFUSE_BINARY
#undef CPU_RUNTIME_REFUSE_UNARY
#undef CPU_RUNTIME_REFUSE_LIBRARY_INTERNAL
#undef CPU_RUNTIME_REFUSED_DECLARATION
