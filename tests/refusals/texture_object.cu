// A texture object as a kernel parameter.
#include <cuda_runtime.h>

__global__ void copy(cudaTextureObject_t texture, float* out) { out[threadIdx.x] = 0; }
