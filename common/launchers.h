// The launchers of the programs' kernel sources, declared once for the kernel tests and the
// benchmark that call them. The programs' host sources keep declarations of their own; every
// declaration is built beside its definition (tests/CMakeLists.txt), since a C-linkage signature
// that drifts would still link.
#pragma once

#include <cuda_runtime.h>

extern "C" {
void CUDA_Compose_Images(uchar3* ComposedImage_dev, uchar3* Image1_dev, uchar3* Image2_dev,
                         float alpha, int N, dim3 grid, dim3 block);
void CUDA_Dx(int3* Imag_dst, uchar3* Imag_src, int N, int Width, dim3 grid, dim3 block);
void CUDA_Dy(int3* Imag_dst, uchar3* Imag_src, int N, int Width, dim3 grid, dim3 block);
void CUDA_MG(float* ImageMG_dev, int3* ImagDx_dev, int3* ImagDy_dev, int N, dim3 grid, dim3 block);
void CUDA_Brisvane(uchar3* Imag, int N, dim3 grid, dim3 block);
}
