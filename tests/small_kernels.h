// Kernels that tests of the runtime launch from several sources. Under the cpu back end a kernel
// has internal linkage, so each source that includes this header gets and launches its own copy.
#pragma once

#include <cuda_runtime.h>

__global__ void set_to(int* values, int value, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  values[i] = value;
}

__global__ void add(int* values, int amount, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  values[i] += amount;
}
