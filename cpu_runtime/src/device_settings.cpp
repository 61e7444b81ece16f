// What a program may set on the device and on a kernel: limits, flags, cache preferences, a
// kernel's shared memory. Checked as the real runtime checks them and kept, with no effect here:
// kernel threads have stacks of their own size (64 KiB on a fiber), printf writes straight to
// standard output, a host thread that waits for the device waits for a lock, host memory is
// device memory's own address space, and the processor's caches are not split between L1 and
// shared memory.
#include "device.h"

using namespace cpu_runtime::detail;

namespace {

// The limit's place in the settings, or null for one that the device does not have.
size_t* limit_of(DeviceSettings& s, cudaLimit limit) {
  switch (limit) {
    case cudaLimitStackSize:
      return &s.stack_size;
    case cudaLimitPrintfFifoSize:
      return &s.printf_fifo_size;
    case cudaLimitMallocHeapSize:
      return &s.malloc_heap_size;
    default:
      return nullptr;
  }
}

// The device-side launches and L2 controls that the other limits are about do not exist here.
cudaError_t unsupported(cudaLimit limit) {
  return limit >= cudaLimitDevRuntimeSyncDepth && limit <= cudaLimitPersistingL2CacheSize
             ? cudaErrorUnsupportedLimit
             : cudaErrorInvalidValue;
}

bool valid_cache_config(cudaFuncCache c) {
  return c >= cudaFuncCachePreferNone && c <= cudaFuncCachePreferEqual;
}

// Runs `change` on the device's settings once the device is usable; its status is the call's.
template <typename F>
cudaError_t with_settings(F change) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = usable(d, false); s != cudaSuccess) return record(s);
  return record(change(d.settings));
}

}  // namespace

cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
  return with_settings([&](DeviceSettings& s) {
    size_t* kept = limit_of(s, limit);
    if (kept == nullptr) return unsupported(limit);
    *kept = value;
    return cudaSuccess;
  });
}

cudaError_t cudaDeviceGetLimit(size_t* pValue, cudaLimit limit) {
  return with_settings([&](DeviceSettings& s) {
    if (pValue == nullptr) return cudaErrorInvalidValue;
    const size_t* kept = limit_of(s, limit);
    if (kept == nullptr) return unsupported(limit);
    *pValue = *kept;
    return cudaSuccess;
  });
}

// One way of waiting at most, and no bit that names nothing.
cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  constexpr unsigned kKnown =
      cudaDeviceScheduleMask | cudaDeviceMapHost | cudaDeviceLmemResizeToMax | cudaDeviceSyncMemops;
  const unsigned schedule = flags & cudaDeviceScheduleMask;
  return with_settings([&](DeviceSettings& s) {
    if ((flags & ~kKnown) != 0 || (schedule & (schedule - 1)) != 0) return cudaErrorInvalidValue;
    s.flags = flags;
    return cudaSuccess;
  });
}

cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
  return with_settings([&](DeviceSettings& s) {
    if (flags == nullptr) return cudaErrorInvalidValue;
    *flags = s.flags;
    return cudaSuccess;
  });
}

cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache cacheConfig) {
  return with_settings([&](DeviceSettings& s) {
    if (!valid_cache_config(cacheConfig)) return cudaErrorInvalidValue;
    s.cache_config = cacheConfig;
    return cudaSuccess;
  });
}

cudaError_t cudaDeviceGetCacheConfig(cudaFuncCache* pCacheConfig) {
  return with_settings([&](DeviceSettings& s) {
    if (pCacheConfig == nullptr) return cudaErrorInvalidValue;
    *pCacheConfig = s.cache_config;
    return cudaSuccess;
  });
}

cudaError_t cudaFuncSetCacheConfig(const void* func, cudaFuncCache cacheConfig) {
  return with_settings([&](DeviceSettings&) {
    if (func == nullptr) return cudaErrorInvalidDeviceFunction;
    return valid_cache_config(cacheConfig) ? cudaSuccess : cudaErrorInvalidValue;
  });
}

// A kernel may ask for up to the device's most dynamic shared memory (which it has without
// asking), and for any split of the L1 cache in percent (-1: the default).
cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  return with_settings([&](DeviceSettings&) {
    if (func == nullptr) return cudaErrorInvalidDeviceFunction;
    switch (attr) {
      case cudaFuncAttributeMaxDynamicSharedMemorySize:
        return value >= 0 && static_cast<size_t>(value) <= kDynamicSharedBytes
                   ? cudaSuccess
                   : cudaErrorInvalidValue;
      case cudaFuncAttributePreferredSharedMemoryCarveout:
        return value >= -1 && value <= 100 ? cudaSuccess : cudaErrorInvalidValue;
    }
    return cudaErrorInvalidValue;
  });
}
