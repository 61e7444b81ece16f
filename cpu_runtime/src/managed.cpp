// Managed memory: one memory that the host and kernels both use at the same address, so there is
// nothing to migrate; prefetching and advice are checked and change nothing.
#include "memory.h"
#include "streams.h"

using namespace cpu_runtime::detail;

namespace {

// The status of a location a prefetch or an advice names: the device, or the host.
cudaError_t location_status(const cudaMemLocation& location) {
  switch (location.type) {
    case cudaMemLocationTypeDevice:
      return location.id == 0 ? cudaSuccess : cudaErrorInvalidDevice;
    case cudaMemLocationTypeHost:
    case cudaMemLocationTypeHostNuma:
    case cudaMemLocationTypeHostNumaCurrent:
      return cudaSuccess;
    default:
      return cudaErrorInvalidValue;
  }
}

// The earlier runtime's device number as a location: cudaCpuDeviceId for the host, else a device.
cudaMemLocation location_of(int device) {
  if (device == cudaCpuDeviceId) return {cudaMemLocationTypeHost, 0};
  return {cudaMemLocationTypeDevice, device};
}

// Checks a prefetch or an advice: [p, p + count) in one managed allocation, and the location.
cudaError_t check_managed(const void* p, size_t count, const cudaMemLocation& location, bool valid,
                          cudaStream_t stream) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = enter_uncounted(d); s != cudaSuccess) return record(s);
  if (const cudaError_t s = stream_status(stream); s != cudaSuccess) return record(s);
  const Allocation* a = count == 0 ? nullptr : find_range(d, p, count);
  if (!valid || a == nullptr || a->kind != MemoryKind::kManaged) {
    return record(cudaErrorInvalidValue);
  }
  return record(location_status(location));
}

bool known_advice(cudaMemoryAdvise advice) {
  return advice >= cudaMemAdviseSetReadMostly && advice <= cudaMemAdviseUnsetAccessedBy;
}

}  // namespace

cudaError_t cudaMallocManaged(void** devPtr, size_t size, unsigned int flags) {
  const bool valid = size != 0 && (flags == cudaMemAttachGlobal || flags == cudaMemAttachHost);
  return allocation_call(devPtr, size, MemoryKind::kManaged, valid);
}

cudaError_t cudaMemPrefetchAsync(const void* devPtr, size_t count, cudaMemLocation location,
                                 unsigned int flags, cudaStream_t stream) {
  return check_managed(devPtr, count, location, flags == 0, stream);
}

cudaError_t cudaMemPrefetchAsync(const void* devPtr, size_t count, int dstDevice,
                                 cudaStream_t stream) {
  return check_managed(devPtr, count, location_of(dstDevice), true, stream);
}

cudaError_t cudaMemAdvise(const void* devPtr, size_t count, cudaMemoryAdvise advice,
                          cudaMemLocation location) {
  // Read-mostly advice names no location.
  const bool any_location =
      advice == cudaMemAdviseSetReadMostly || advice == cudaMemAdviseUnsetReadMostly;
  return check_managed(devPtr, count,
                       any_location ? cudaMemLocation{cudaMemLocationTypeHost, 0} : location,
                       known_advice(advice), nullptr);
}

cudaError_t cudaMemAdvise(const void* devPtr, size_t count, cudaMemoryAdvise advice, int device) {
  return cudaMemAdvise(devPtr, count, advice, location_of(device));
}
