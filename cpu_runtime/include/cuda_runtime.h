// The part of the GPU runtime API that our programs use, implemented on the CPU.
// Program and kernel sources include <cuda_runtime.h> under both back ends; under the
// cpu back end this header is the one they get.
#pragma once
#define CPU_RUNTIME_CUDA_RUNTIME_H

#include <cstddef>

// A kernel must be launched from the source that defines it: the built-in coordinates are per
// source (see cpu_runtime/launch.h), and internal linkage turns a launch from elsewhere into a
// build error instead of a kernel that reads the wrong coordinates.
#define __global__ static
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
// One copy per processor thread is one per block: all threads of a block run on the processor
// thread that runs the block, and the copy outlives the block, so its contents are undefined when
// the next block starts, as on a GPU. Its size is not counted against the device's limit.
#define __shared__ static thread_local

// What the cpu back end does not provide fails to build with a message that names it.
#define CPU_RUNTIME_PRAGMA(text) _Pragma(#text)
#define __constant__ \
  CPU_RUNTIME_PRAGMA(GCC error "__constant__ memory is not supported by the cpu back end")
#define __managed__ \
  CPU_RUNTIME_PRAGMA(GCC error "__managed__ memory is not supported by the cpu back end")

struct uchar3 {
  unsigned char x, y, z;
};
struct int3 {
  int x, y, z;
};
struct uint3 {
  unsigned int x, y, z;
};
struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};

// The numeric values are those of the real runtime, so that a status prints the same number
// under both back ends.
enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalAddress = 700,
  cudaErrorAssert = 710,
  cudaErrorIllegalInstruction = 715,
  cudaErrorLaunchFailure = 719,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

typedef struct CUstream_st* cudaStream_t;
struct cudaLaunchAttribute;  // no attribute is supported; numAttrs must be 0

struct cudaLaunchConfig_t {
  dim3 gridDim;
  dim3 blockDim;
  size_t dynamicSmemBytes;
  cudaStream_t stream;
  cudaLaunchAttribute* attrs;
  unsigned int numAttrs;
};

cudaError_t cudaSetDevice(int device);
cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);

// The typed allocation overload the real runtime offers for C++ callers.
template <typename T>
cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}

#include "cpu_runtime/atomics.h"
#include "cpu_runtime/cooperation.h"
#include "cpu_runtime/launch.h"
#include "cpu_runtime/shared_memory.h"
