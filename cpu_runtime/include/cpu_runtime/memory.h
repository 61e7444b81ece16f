// Device memory and copies. Included by <cuda_runtime.h>; not meant to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/memory.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <cstddef>

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);

// The typed allocation overload the real runtime offers for C++ callers.
template <typename T>
cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
