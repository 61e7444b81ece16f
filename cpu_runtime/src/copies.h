// The one path of every copy: cudaMemcpy and its 2-D and symbol forms.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

namespace cpu_runtime::detail {

// `height` rows of `width` bytes, each `dpitch` bytes after the last in the destination and
// `spitch` in the source (a plain copy is one row).
struct Rows {
  void* dst;
  size_t dpitch;
  const void* src;
  size_t spitch;
  size_t width;
  size_t height;
  cudaMemcpyKind kind;
};

// Checks the copy as the real runtime does, and makes it after every launch in flight: all work
// is synchronous here, so the stream is only checked. Returns the call's status.
cudaError_t copy_rows(const Rows& rows, cudaStream_t stream);

// Copies `count` bytes, spread over the workers when large; overlapping bytes are moved.
void copy_bytes(void* dst, const void* src, size_t count);

// The number of bytes from the first row's start to the last row's end; false if it overflows.
bool rows_extent(size_t pitch, size_t width, size_t height, size_t* extent);

}  // namespace cpu_runtime::detail
