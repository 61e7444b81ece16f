// A fetch through a texture.
#include <cuda_runtime.h>

__global__ void sample(unsigned long long texture, float* out, int width) {
  int x = threadIdx.x;
  out[x] = tex2D<float>(texture, x + 0.5f, 0.5f) / width;
}
