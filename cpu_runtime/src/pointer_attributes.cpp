// cudaPointerGetAttributes: what kind of memory an address lies in, from the device's map.
#include "memory.h"

using namespace cpu_runtime::detail;

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = enter_uncounted(d); s != cudaSuccess) return record(s);
  if (attributes == nullptr) return record(cudaErrorInvalidValue);
  const Held held = allocation_at(d, ptr);
  void* p = const_cast<void*>(ptr);
  if (held.allocation == nullptr) {
    // Host memory that kernels of a GPU could not reach.
    *attributes = {cudaMemoryTypeUnregistered, cudaInvalidDeviceId, nullptr, p, {}};
    return cudaSuccess;
  }
  switch (held.allocation->kind) {
    case MemoryKind::kDevice:
    case MemoryKind::kSymbol:
      *attributes = {cudaMemoryTypeDevice, 0, p, nullptr, {}};
      break;
    case MemoryKind::kManaged:
      *attributes = {cudaMemoryTypeManaged, 0, p, p, {}};
      break;
    case MemoryKind::kHost:
    case MemoryKind::kRegistered:
      *attributes = {cudaMemoryTypeHost, 0, p, p, {}};
      break;
  }
  return cudaSuccess;
}
