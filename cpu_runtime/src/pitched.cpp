// Pitched memory: rows padded to a multiple of 512 bytes, the texture alignment of GPUs, so that
// each row starts on a multiple of 512 as the first does.
#include "memory.h"

using namespace cpu_runtime::detail;

cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
  const size_t rounded = width > SIZE_MAX - (kPitchAlignment - 1)
                             ? 0
                             : (width + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
  // Too large for memory is refused as allocate() refuses it.
  const bool fits = (rounded != 0 || width == 0) && (height == 0 || rounded <= SIZE_MAX / height);
  const cudaError_t s = allocation_call(devPtr, fits ? rounded * height : SIZE_MAX,
                                        MemoryKind::kDevice, pitch != nullptr);
  if (s == cudaSuccess) *pitch = rounded;
  return s;
}
