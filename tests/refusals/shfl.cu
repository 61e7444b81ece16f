// A warp sum with the warp function that has no mask, as CUDA 8 courses wrote it.
#include <cuda_runtime.h>

__global__ void warp_sum(int* out) {
  int v = threadIdx.x;
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down(v, offset);
  if (threadIdx.x == 0) *out = v;
}
