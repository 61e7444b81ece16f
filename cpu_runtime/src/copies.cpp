// cudaMemcpy and its 2-D forms: checked like the real runtime's, and spread over the workers
// when large.
#include "copies.h"

#include <algorithm>
#include <cstring>

#include "device.h"
#include "memory.h"
#include "pool.h"
#include "shadow.h"
#include "streams.h"

namespace cpu_runtime::detail {
void copy_bytes(void* dst, const void* src, size_t count) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  if (d < s + count && s < d + count) {
    std::memmove(dst, src, count);
    return;
  }
  for_byte_parts(
      count, [=](size_t first, size_t last) { std::memcpy(d + first, s + first, last - first); });
}

bool rows_extent(size_t pitch, size_t width, size_t height, size_t* extent) {
  if (height > 1 && height - 1 > (SIZE_MAX - width) / pitch) return false;
  *extent = pitch * (height - 1) + width;
  return true;
}

cudaError_t copy_rows(const Rows& r, cudaStream_t stream) {
  Device& d = device();
  // A copy waits for every launch in flight, from any host thread, and runs before later ones.
  std::lock_guard<FifoLock> turn(d.stream);
  {
    std::lock_guard<std::mutex> lock(d.state);
    if (const cudaError_t s = enter_waiting(d, Call::kMemcpy); s != cudaSuccess) return record(s);
    if (const cudaError_t s = stream_status(stream); s != cudaSuccess) return record(s);
    if (r.kind < cudaMemcpyHostToHost || r.kind > cudaMemcpyDefault) {
      return record(cudaErrorInvalidMemcpyDirection);
    }
    if (r.width > r.dpitch || r.width > r.spitch) return record(cudaErrorInvalidPitchValue);
    if (r.width == 0 || r.height == 0) return cudaSuccess;
    size_t dst_extent = 0;
    size_t src_extent = 0;
    if (!rows_extent(r.dpitch, r.width, r.height, &dst_extent) ||
        !rows_extent(r.spitch, r.width, r.height, &src_extent)) {
      return record(cudaErrorInvalidValue);
    }
    // With cudaMemcpyDefault a side is device memory when it lies anywhere in a device mapping,
    // so that an address past an allocation's end is refused rather than taken for host memory.
    const auto on_device = [&](const void* p, cudaMemcpyKind device_kind) {
      return r.kind == device_kind || r.kind == cudaMemcpyDeviceToDevice ||
             (r.kind == cudaMemcpyDefault && in_device_memory(d, p));
    };
    const bool dst_device = on_device(r.dst, cudaMemcpyHostToDevice);
    const bool src_device = on_device(r.src, cudaMemcpyDeviceToHost);
    const bool dst_ok =
        dst_device ? find_writable_range(d, r.dst, dst_extent) != nullptr : r.dst != nullptr;
    const bool src_ok = src_device ? find_range(d, r.src, src_extent) != nullptr : r.src != nullptr;
    if (!dst_ok || !src_ok) return record(cudaErrorInvalidValue);
    note_copy(d, r, dst_device, src_device);
  }
  // The stream lock keeps every device allocation alive while the bytes move.
  if (r.dpitch == r.width && r.spitch == r.width) {
    copy_bytes(r.dst, r.src, r.width * r.height);
    return cudaSuccess;
  }
  for (size_t row = 0; row < r.height; ++row) {
    copy_bytes(static_cast<char*>(r.dst) + row * r.dpitch,
               static_cast<const char*>(r.src) + row * r.spitch, r.width);
  }
  return cudaSuccess;
}

}  // namespace cpu_runtime::detail

using namespace cpu_runtime::detail;

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  return copy_rows({dst, count, src, count, count, 1, kind}, nullptr);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  return copy_rows({dst, count, src, count, count, 1, kind}, stream);
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind) {
  return copy_rows({dst, dpitch, src, spitch, width, height, kind}, nullptr);
}

cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch,
                              size_t width, size_t height, cudaMemcpyKind kind,
                              cudaStream_t stream) {
  return copy_rows({dst, dpitch, src, spitch, width, height, kind}, stream);
}
