// cudaMemset and its 2-D and stream forms: fills of any memory that kernels use.
#include <cstring>

#include "copies.h"
#include "memory.h"
#include "shadow.h"
#include "streams.h"

using namespace cpu_runtime::detail;

namespace {

// Checks a fill and notes its rows under the state lock, then writes the bytes with that lock
// released but the stream turn still held. The four public calls all end here, those without a
// stream passing null. The async forms too return only once the bytes are written.
cudaError_t fill_rows(void* p, size_t pitch, int value, size_t width, size_t height,
                      cudaStream_t stream) {
  Device& d = device();
  // After every launch in flight, as a copy.
  std::lock_guard<FifoLock> turn(d.stream);
  {
    std::lock_guard<std::mutex> lock(d.state);
    if (const cudaError_t s = enter_waiting(d, Call::kMemcpy); s != cudaSuccess) return record(s);
    if (const cudaError_t s = stream_status(stream); s != cudaSuccess) return record(s);
    if (width > pitch) return record(cudaErrorInvalidValue);
    // An empty fill succeeds before the pointer is looked at, but a width above the pitch has
    // already failed, even with height 0.
    if (width == 0 || height == 0) return cudaSuccess;
    size_t extent = 0;
    if (!rows_extent(pitch, width, height, &extent) ||
        find_writable_range(d, p, extent) == nullptr) {
      return record(cudaErrorInvalidValue);
    }
    for (size_t row = 0; row < height; ++row) {
      note_fill(d, static_cast<char*>(p) + row * pitch, width);
    }
  }
  if (pitch == width) {
    std::memset(p, value, width * height);
    return cudaSuccess;
  }
  // Padding keeps its bytes: pitch 512, width 100, height 3 writes 100 bytes at offsets 0, 512 and
  // 1024.
  for (size_t row = 0; row < height; ++row) {
    std::memset(static_cast<char*>(p) + row * pitch, value, width);
  }
  return cudaSuccess;
}

}  // namespace

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  // One row with pitch equal to width, so a single memset fills it.
  return fill_rows(devPtr, count, value, count, 1, stream);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  return fill_rows(devPtr, count, value, count, 1, nullptr);
}

cudaError_t cudaMemset2DAsync(void* devPtr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream) {
  return fill_rows(devPtr, pitch, value, width, height, stream);
}

cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height) {
  return fill_rows(devPtr, pitch, value, width, height, nullptr);
}
