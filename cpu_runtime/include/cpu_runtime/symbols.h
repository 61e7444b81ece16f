// __device__ and __constant__ variables as device memory. Included by <cuda_runtime.h>; not meant
// to be included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/symbols.h is a part of <cuda_runtime.h>: include that instead"
#endif

// The build's translation of a kernel source writes CPU_RUNTIME_SYMBOL(name) after each
// namespace-scope __device__ or __constant__ variable's declaration, on the same line; it
// expands to a declaration of its own that registers the variable with the runtime.
#define CPU_RUNTIME_SYMBOL(name) static_assert(sizeof(name) > 0, "")
