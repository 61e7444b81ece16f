// Streams. Included by <cuda_runtime.h>; not meant to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/streams.h is a part of <cuda_runtime.h>: include that instead"
#endif

typedef struct CUstream_st* cudaStream_t;

// The special handles: the legacy default stream, and the calling host thread's default stream.
#define cudaStreamLegacy (reinterpret_cast<cudaStream_t>(0x1))
#define cudaStreamPerThread (reinterpret_cast<cudaStream_t>(0x2))
