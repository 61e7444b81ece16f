// Per-channel backward differences of a colour image and the gradient magnitude they give, one
// GPU thread per pixel.
#include <cuda_runtime.h>

#include "gpu_conventions.h"

// Channel differences widened to signed 32 bits first, so that each keeps its sign.
__device__ __forceinline__ int3 difference(const uchar3& pixel, const uchar3& before) {
  return {static_cast<int>(pixel.x) - static_cast<int>(before.x),
          static_cast<int>(pixel.y) - static_cast<int>(before.y),
          static_cast<int>(pixel.z) - static_cast<int>(before.z)};
}

__device__ __forceinline__ int squared_length(const int3& d) {
  return d.x * d.x + d.y * d.y + d.z * d.z;
}

// Difference from the left neighbour; the first pixel of a row has none.
__global__ void Dx(int3* Imag_dst, uchar3* Imag_src, int N, int Width) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  if (static_cast<int>(i) % Width == 0) {
    Imag_dst[i] = {0, 0, 0};
  } else {
    Imag_dst[i] = difference(Imag_src[i], Imag_src[i - 1]);
  }
}

// Difference from the pixel above; the first row has none.
__global__ void Dy(int3* Imag_dst, uchar3* Imag_src, int N, int Width) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  if (static_cast<int>(i) < Width) {
    Imag_dst[i] = {0, 0, 0};
  } else {
    Imag_dst[i] = difference(Imag_src[i], Imag_src[i - Width]);
  }
}

// Euclidean length of the six differences: each sum of squares converted to single precision
// on its own, then added, then the device's approximate square root.
__global__ void MG(float* ImageMG_dev, int3* ImagDx_dev, int3* ImagDy_dev, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  const float a = static_cast<float>(squared_length(ImagDx_dev[i]));
  const float b = static_cast<float>(squared_length(ImagDy_dev[i]));
  ImageMG_dev[i] = approx_sqrtf(a + b);
}

extern "C" void CUDA_Dx(int3* Imag_dst, uchar3* Imag_src, int N, int Width, dim3 grid, dim3 block) {
  const cudaLaunchConfig_t config = default_launch(grid, block);
  cudaLaunchKernelEx(&config, Dx, Imag_dst, Imag_src, N, Width);
}

extern "C" void CUDA_Dy(int3* Imag_dst, uchar3* Imag_src, int N, int Width, dim3 grid, dim3 block) {
  const cudaLaunchConfig_t config = default_launch(grid, block);
  cudaLaunchKernelEx(&config, Dy, Imag_dst, Imag_src, N, Width);
}

extern "C" void CUDA_MG(float* ImageMG_dev, int3* ImagDx_dev, int3* ImagDy_dev, int N, dim3 grid,
                        dim3 block) {
  const cudaLaunchConfig_t config = default_launch(grid, block);
  cudaLaunchKernelEx(&config, MG, ImageMG_dev, ImagDx_dev, ImagDy_dev, N);
}
