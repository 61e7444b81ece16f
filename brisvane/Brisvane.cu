// Paints pure blue every pixel whose integer channel mean is above 250, in place, one GPU
// thread per pixel.
#include <cuda_runtime.h>

#include "gpu_conventions.h"

__global__ void Brisvane(uchar3* Imag, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  const int b = Imag[i].x;
  const int g = Imag[i].y;
  const int r = Imag[i].z;
  const int mean = (b + g + r) / 3;
  if (mean > 250) {
    Imag[i].x = 255;
    Imag[i].y = 0;
    Imag[i].z = 0;
  }
}

extern "C" void CUDA_Brisvane(uchar3* Imag, int N, dim3 grid, dim3 block) {
  const cudaLaunchConfig_t config = default_launch(grid, block);
  cudaLaunchKernelEx(&config, Brisvane, Imag, N);
}
