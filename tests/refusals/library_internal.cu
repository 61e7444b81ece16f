// A name that looks like a fast intrinsic but is the C library's internal function.
#include <cuda_runtime.h>

__global__ void roots(float* values) { values[threadIdx.x] = __sqrtf(values[threadIdx.x]); }
