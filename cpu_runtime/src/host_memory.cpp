// Pinned host memory: allocated, or the program's own registered. Kernels use it at the address
// the host does, as a GPU with unified addressing does.
#include <sys/mman.h>
#include <unistd.h>

#include "memory.h"

using namespace cpu_runtime::detail;

namespace {

// The flags are only checked against this set: cudaHostAlloc passes on whether an unknown bit was
// present, not the flags themselves.
constexpr unsigned kHostAllocFlags =
    cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
constexpr unsigned kHostRegisterFlags = cudaHostRegisterPortable | cudaHostRegisterMapped |
                                        cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;

// Whether every page of [p, p + size) is mapped: msync refuses a range that holds one that is not.
bool mapped(const void* p, size_t size) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // msync requires a page-aligned start, so it is rounded down, while the length may end inside a
  // page. With 4096-byte pages, p = 0x1234 and size = 0x100 give first = 0x1000 and end = 0x1334,
  // a length of 0x334.
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + size;
  return end > first && msync(reinterpret_cast<void*>(first), end - first, MS_ASYNC) == 0;
}

}  // namespace

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  return allocation_call(pHost, size, MemoryKind::kHost, (flags & ~kHostAllocFlags) == 0);
}

cudaError_t cudaMallocHost(void** ptr, size_t size) {
  return cudaHostAlloc(ptr, size, cudaHostAllocDefault);
}

cudaError_t cudaFreeHost(void* ptr) {
  return free_memory(ptr, MemoryKind::kHost, MemoryKind::kHost);
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  Device& d = device();
  // Held to the return, so that no other holder of the lock can change the allocations between the
  // overlap check and the insertion.
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = enter_uncounted(d); s != cudaSuccess) return record(s);
  // The null and zero-size tests come first, which spares such calls the system call in mapped().
  if (ptr == nullptr || size == 0 || (flags & ~kHostRegisterFlags) != 0 || !mapped(ptr, size)) {
    return record(cudaErrorInvalidValue);
  }
  // Must precede the insertion: operator[] would overwrite an entry with the same start address.
  if (overlaps_memory(d, ptr, size)) return record(cudaErrorHostMemoryAlreadyRegistered);
  const bool read_only = (flags & cudaHostRegisterReadOnly) != 0;
  d.allocations[reinterpret_cast<uintptr_t>(ptr)] =
      Allocation{ptr, size, size, nullptr, MemoryKind::kRegistered, nullptr, read_only};
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = enter_uncounted(d); s != cudaSuccess) return record(s);
  // The lookup is by exact key, so only the pointer given to cudaHostRegister matches, not one
  // further into the range. Memory of another kind is refused here too.
  const auto it = d.allocations.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == d.allocations.end() || it->second.kind != MemoryKind::kRegistered) {
    return record(cudaErrorHostMemoryNotRegistered);
  }
  release(d, it);
  return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = enter_uncounted(d); s != cudaSuccess) return record(s);
  const Held held = allocation_at(d, pHost);
  const bool pinned =
      held.allocation != nullptr && (held.allocation->kind == MemoryKind::kHost ||
                                     held.allocation->kind == MemoryKind::kRegistered);
  // On failure *pDevice is left untouched. On success it gets pHost itself, so any offset into the
  // allocation is kept.
  if (pDevice == nullptr || flags != 0 || !pinned) return record(cudaErrorInvalidValue);
  *pDevice = pHost;
  return cudaSuccess;
}
