// cudaMemcpy: checked like the real runtime's, and spread over the workers when it is large.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>

#include "device.h"
#include "memory.h"
#include "pool.h"
#include "shadow.h"

namespace cpu_runtime::detail {
namespace {

struct Copy {
  char* dst;
  const char* src;
  size_t count;
};

void copy_part(const void* ctx, unsigned part, unsigned parts) {
  const Copy& c = *static_cast<const Copy*>(ctx);
  const Range r = part_of(c.count, parts, part);
  std::memcpy(c.dst + r.first, c.src + r.first, r.last - r.first);
}

void copy_bytes(void* dst, const void* src, size_t count) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  if (d < s + count && s < d + count) {
    std::memmove(dst, src, count);
    return;
  }
  const Copy c = {d, s, count};
  run_split(count, count, kCopyBytes, copy_part, &c);
}

}  // namespace
}  // namespace cpu_runtime::detail

using namespace cpu_runtime::detail;

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  Device& d = device();
  // A copy waits for every launch in flight, from any host thread, and runs before later ones.
  std::lock_guard<FifoLock> stream(d.stream);
  {
    std::lock_guard<std::mutex> lock(d.state);
    if (const cudaError_t s = enter_waiting(d, Call::kMemcpy); s != cudaSuccess) return record(s);
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
      return record(cudaErrorInvalidMemcpyDirection);
    }
    if (count == 0) return cudaSuccess;
    // With cudaMemcpyDefault a side is device memory when it lies anywhere in a device mapping,
    // so that an address past an allocation's end is refused rather than taken for host memory.
    const auto on_device = [&](const void* p, cudaMemcpyKind device_kind) {
      return kind == device_kind || kind == cudaMemcpyDeviceToDevice ||
             (kind == cudaMemcpyDefault && in_device_memory(d, p));
    };
    const auto side_ok = [&](const void* p, bool device_side) {
      return device_side ? find_range(d, p, count) != nullptr : p != nullptr;
    };
    const bool dst_device = on_device(dst, cudaMemcpyHostToDevice);
    const bool src_device = on_device(src, cudaMemcpyDeviceToHost);
    if (!side_ok(dst, dst_device) || !side_ok(src, src_device)) {
      return record(cudaErrorInvalidValue);
    }
    note_copy(d, dst, dst_device, src, src_device, count);
  }
  // The stream lock keeps every device allocation alive while the bytes move.
  copy_bytes(dst, src, count);
  return cudaSuccess;
}
