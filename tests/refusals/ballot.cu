// A vote without a mask.
#include <cuda_runtime.h>

__global__ void count_odd(const int* in, int* out) {
  unsigned odd = __ballot(in[threadIdx.x] % 2);
  if (threadIdx.x == 0) *out = __popc(odd);
}
