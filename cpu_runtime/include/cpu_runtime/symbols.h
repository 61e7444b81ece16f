// __device__ and __constant__ variables as device memory. Included by <cuda_runtime.h>; not meant
// to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/symbols.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <cstddef>
#include <memory>
#include <type_traits>

namespace cpu_runtime::detail {

// Registers a variable with the runtime, from a static object's constructor: it runs while the
// program starts, so it reads no setting and counts as no runtime call. A const variable may lie
// in read-only memory, which nothing may write.
struct SymbolRegistration {
  SymbolRegistration(const void* address, size_t size, const char* name, bool constant,
                     bool read_only);
};

}  // namespace cpu_runtime::detail

// The build's translation of a kernel source writes CPU_RUNTIME_SYMBOL(name) after each
// namespace-scope __device__ or __constant__ variable's declaration, on the same line; it
// expands to a declaration of its own that registers the variable with the runtime. A
// __constant__ variable is told by the alignment its qualifier gives it (qualifiers.h). The
// declaration ends with its own semicolon, so the line reads the same with one written after it.
#define CPU_RUNTIME_SYMBOL(name)                                                    \
  static const ::cpu_runtime::detail::SymbolRegistration cpu_runtime_symbol_##name( \
      ::std::addressof(name), sizeof(name), #name,                                  \
      __alignof__(name) == CPU_RUNTIME_CONSTANT_ALIGNMENT,                          \
      ::std::is_const_v<::std::remove_reference_t<decltype(name)>>);

// The C API takes the variable's address, the C++ API the variable itself.
cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice);
cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost);
cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count,
                                    size_t offset, cudaMemcpyKind kind, cudaStream_t stream = 0);
cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                      cudaMemcpyKind kind, cudaStream_t stream = 0);
cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol);
cudaError_t cudaGetSymbolSize(size_t* size, const void* symbol);

template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return cudaMemcpyToSymbol(static_cast<const void*>(std::addressof(symbol)), src, count, offset,
                            kind);
}

template <class T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  return cudaMemcpyFromSymbol(dst, static_cast<const void*>(std::addressof(symbol)), count, offset,
                              kind);
}

template <class T>
cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, size_t count,
                                    size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                    cudaStream_t stream = 0) {
  return cudaMemcpyToSymbolAsync(static_cast<const void*>(std::addressof(symbol)), src, count,
                                 offset, kind, stream);
}

template <class T>
cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyDeviceToHost,
                                      cudaStream_t stream = 0) {
  return cudaMemcpyFromSymbolAsync(dst, static_cast<const void*>(std::addressof(symbol)), count,
                                   offset, kind, stream);
}

template <class T>
cudaError_t cudaGetSymbolAddress(void** devPtr, const T& symbol) {
  return cudaGetSymbolAddress(devPtr, static_cast<const void*>(std::addressof(symbol)));
}

template <class T>
cudaError_t cudaGetSymbolSize(size_t* size, const T& symbol) {
  return cudaGetSymbolSize(size, static_cast<const void*>(std::addressof(symbol)));
}
