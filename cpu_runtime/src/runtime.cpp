// Device selection, device memory, copies, errors and launch validation.
#include <cuda_runtime.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "pool.h"
#include "settings.h"

namespace cpu_runtime::detail {
namespace {

// Device limits of the kind of GPU the programs were written for.
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr dim3 kMaxBlock{1024, 1024, 64};
constexpr dim3 kMaxGrid{2147483647u, 65535, 65535};
constexpr size_t kMaxDynamicShared = 48 * 1024;

// A device allocation: `size` bytes that end exactly where a guard page begins, inside one
// mapping of its own.
struct Allocation {
  void* mapping;
  size_t mapping_size;
  size_t size;
};

struct Device {
  std::mutex mutex;
  std::map<uintptr_t, Allocation> allocations;  // by start address
  uint64_t calls[static_cast<size_t>(Call::kCount)] = {};
  cudaError_t pending = cudaSuccess;  // a kernel's fault that no call has waited for yet
  cudaError_t sticky = cudaSuccess;   // a fault that has surfaced: every later call returns it
};

Device& device() {
  static Device d;
  return d;
}

thread_local cudaError_t last_error = cudaSuccess;

cudaError_t record(cudaError_t status) {
  if (status != cudaSuccess) last_error = status;
  return status;
}

// What a call that fault injection fails returns.
cudaError_t injected_status(Call call) {
  switch (call) {
    case Call::kMalloc:
      return cudaErrorMemoryAllocation;
    case Call::kLaunch:
      return cudaErrorInvalidConfiguration;
    case Call::kKernel:
      return cudaErrorLaunchFailure;
    default:
      return cudaErrorInvalidValue;
  }
}

// A call that waits for the device is where a kernel's fault surfaces.
void wait_for_device(Device& d) {
  if (d.pending != cudaSuccess) {
    d.sticky = d.pending;
    d.pending = cudaSuccess;
  }
}

// Counts the call, then gives the status it must return before doing any work: no device, a
// fault that has surfaced (calls that wait for the device surface a pending one), or an
// injected failure. Must be called with the device's mutex held.
cudaError_t enter(Device& d, Call call, bool waits) {
  const FailRules& rules = settings().fail;
  const size_t c = static_cast<size_t>(call);
  const uint64_t number = ++d.calls[c];
  if (rules.no_device) return cudaErrorNoDevice;
  if (waits) wait_for_device(d);
  if (d.sticky != cudaSuccess) return d.sticky;
  for (uint64_t k : rules.nth[c]) {
    if (k == number) return injected_status(call);
  }
  return cudaSuccess;
}

// The live allocation that holds [p, p + count), or null.
const Allocation* find_range(Device& d, const void* p, size_t count) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = d.allocations.upper_bound(a);
  if (it == d.allocations.begin()) return nullptr;
  --it;
  const uintptr_t offset = a - it->first;
  if (offset > it->second.size || count > it->second.size - offset) return nullptr;
  return &it->second;
}

bool fits(const dim3& d, const dim3& max) {
  return d.x >= 1 && d.y >= 1 && d.z >= 1 && d.x <= max.x && d.y <= max.y && d.z <= max.z;
}

bool valid_configuration(const cudaLaunchConfig_t& c) {
  const uint64_t threads = uint64_t{c.blockDim.x} * c.blockDim.y * c.blockDim.z;
  return fits(c.gridDim, kMaxGrid) && fits(c.blockDim, kMaxBlock) &&
         threads <= kMaxThreadsPerBlock && c.dynamicSmemBytes <= kMaxDynamicShared;
}

}  // namespace

cudaError_t begin_launch(const cudaLaunchConfig_t* config, Launch* launch, bool* run) {
  *run = false;
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (const cudaError_t s = enter(d, Call::kLaunch, false); s != cudaSuccess) return record(s);
  if (config == nullptr || config->numAttrs != 0) return record(cudaErrorInvalidValue);
  if (config->stream != nullptr) return record(cudaErrorInvalidResourceHandle);
  if (!valid_configuration(*config)) return record(cudaErrorInvalidConfiguration);
  // A kernel launched behind an unsurfaced fault never runs, as on a device that has faulted.
  if (d.pending != cudaSuccess) return cudaSuccess;
  if (const cudaError_t fault = enter(d, Call::kKernel, false); fault != cudaSuccess) {
    d.pending = fault;
    return cudaSuccess;
  }
  launch->grid = config->gridDim;
  launch->block = config->blockDim;
  launch->blocks = uint64_t{launch->grid.x} * launch->grid.y * launch->grid.z;
  launch->flat = launch->block.y == 1 && launch->block.z == 1 &&
                 uint64_t{launch->grid.x} * launch->block.x <= INT32_MAX;
  *run = true;
  return cudaSuccess;
}

void execute(Launch& launch, BlockRange range, const void* args) {
  run_on_pool(launch, range, args);
  if (!launch.faulted.load()) return;
  // What a GPU would do: the kernel stops, and the next call that waits for the device says so.
  std::fprintf(stderr,
               "cpu runtime: kernel %s accessed memory outside its device allocations; the launch "
               "was aborted\n",
               launch.kernel);
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.pending = cudaErrorIllegalAddress;
}

}  // namespace cpu_runtime::detail

using namespace cpu_runtime::detail;

cudaError_t cudaSetDevice(int device_number) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (const cudaError_t s = enter(d, Call::kSetDevice, false); s != cudaSuccess) return record(s);
  return record(device_number == 0 ? cudaSuccess : cudaErrorInvalidDevice);
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (const cudaError_t s = enter(d, Call::kMalloc, false); s != cudaSuccess) return record(s);
  if (devPtr == nullptr) return record(cudaErrorInvalidValue);
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (size > SIZE_MAX - 2 * page) return record(cudaErrorMemoryAllocation);
  const size_t data_pages = (size + page - 1) / page * page;
  const size_t mapping_size = data_pages + page;
  void* mapping =
      mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return record(cudaErrorMemoryAllocation);
  char* guard = static_cast<char*>(mapping) + data_pages;
  if (mprotect(guard, page, PROT_NONE) != 0) {
    munmap(mapping, mapping_size);
    return record(cudaErrorMemoryAllocation);
  }
  // The buffer ends at the guard page, so its start is aligned to the largest power of two
  // (up to the page) that divides its size: always enough for the records it holds.
  char* start = guard - size;
  d.allocations[reinterpret_cast<uintptr_t>(start)] = Allocation{mapping, mapping_size, size};
  *devPtr = start;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (const cudaError_t s = enter(d, Call::kFree, true); s != cudaSuccess) return record(s);
  if (devPtr == nullptr) return cudaSuccess;
  const auto it = d.allocations.find(reinterpret_cast<uintptr_t>(devPtr));
  if (it == d.allocations.end()) return record(cudaErrorInvalidValue);
  munmap(it->second.mapping, it->second.mapping_size);
  d.allocations.erase(it);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (const cudaError_t s = enter(d, Call::kMemcpy, true); s != cudaSuccess) return record(s);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
    return record(cudaErrorInvalidMemcpyDirection);
  }
  if (count == 0) return cudaSuccess;
  // With cudaMemcpyDefault each side is device memory exactly when it lies in an allocation.
  const bool dst_on_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice ||
                             (kind == cudaMemcpyDefault && find_range(d, dst, 1) != nullptr);
  const bool src_on_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice ||
                             (kind == cudaMemcpyDefault && find_range(d, src, 1) != nullptr);
  const auto side_ok = [&](const void* p, bool on_device) {
    return on_device ? find_range(d, p, count) != nullptr : p != nullptr;
  };
  if (!side_ok(dst, dst_on_device) || !side_ok(src, src_on_device)) {
    return record(cudaErrorInvalidValue);
  }
  std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (settings().fail.no_device) return record(cudaErrorNoDevice);
  wait_for_device(d);
  return record(d.sticky);
}

cudaError_t cudaPeekAtLastError() {
  if (settings().fail.no_device) return cudaErrorNoDevice;
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  return d.sticky != cudaSuccess ? d.sticky : last_error;
}

cudaError_t cudaGetLastError() {
  const cudaError_t status = cudaPeekAtLastError();
  last_error = cudaSuccess;
  return status;
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "an argument is invalid or names memory outside any live device allocation";
    case cudaErrorMemoryAllocation:
      return "the device could not allocate the requested memory";
    case cudaErrorInvalidConfiguration:
      return "the launch configuration is outside the device's limits";
    case cudaErrorInvalidMemcpyDirection:
      return "the copy kind is not one of the known kinds";
    case cudaErrorNoDevice:
      return "no usable GPU device was found";
    case cudaErrorInvalidDevice:
      return "there is no device with that number";
    case cudaErrorInvalidResourceHandle:
      return "only the default stream is supported";
    case cudaErrorIllegalAddress:
      return "a kernel accessed memory outside its allocations";
    case cudaErrorLaunchFailure:
      return "a kernel failed while it ran";
  }
  return "unknown status code";
}
