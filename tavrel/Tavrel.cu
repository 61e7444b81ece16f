// The blend of two colour images, one GPU thread per pixel.
#include <cuda_runtime.h>

#include "gpu_conventions.h"

// One channel: the second image's term rounded first, then the first image's term added to it,
// the sum converted to an unsigned integer as the GPU converts it and truncated to 8 bits.
__device__ __forceinline__ unsigned char blend_channel(const unsigned char& first,
                                                       const unsigned char& second, float alpha,
                                                       float w) {
  const float t = static_cast<float>(second) * w;
  const float s = static_cast<float>(first) * alpha + t;
  return static_cast<unsigned char>(gpu_float_to_uint(s));
}

__global__ void Compose_Images(uchar3* ComposedImage_dev, uchar3* Image1_dev, uchar3* Image2_dev,
                               float alpha, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  const float w = 1.0f - alpha;
  ComposedImage_dev[i].x = blend_channel(Image1_dev[i].x, Image2_dev[i].x, alpha, w);
  ComposedImage_dev[i].y = blend_channel(Image1_dev[i].y, Image2_dev[i].y, alpha, w);
  ComposedImage_dev[i].z = blend_channel(Image1_dev[i].z, Image2_dev[i].z, alpha, w);
}

extern "C" void CUDA_Compose_Images(uchar3* ComposedImage_dev, uchar3* Image1_dev,
                                    uchar3* Image2_dev, float alpha, int N, dim3 grid, dim3 block) {
  const cudaLaunchConfig_t config = default_launch(grid, block);
  cudaLaunchKernelEx(&config, Compose_Images, ComposedImage_dev, Image1_dev, Image2_dev, alpha, N);
}
