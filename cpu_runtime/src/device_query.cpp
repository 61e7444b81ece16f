// What the device is and can do: its count, number, properties, attributes, memory and
// versions. Every figure is what this runtime enforces or does, or the machine's own.
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "cpu_runtime/workers.h"
#include "device.h"
#include "device_limits.h"

using namespace cpu_runtime::detail;

namespace {

constexpr int kVersion = CUDART_VERSION;

// Compute capability 7.5, the oldest that CUDA 13 builds for. Its features are the ones this
// runtime has: each thread of a warp goes its own way (here the lanes run one after another, so
// a kernel that counts on lanes in step without a _sync function is as wrong as on such a GPU),
// and atomics on float and double in global and shared memory. Later capabilities add functions
// the runtime lacks (__reduce_*_sync, cluster launches, asynchronous copies).
constexpr int kMajor = 7;
constexpr int kMinor = 5;

// No launch is refused for its registers: this is more than any legal block needs.
constexpr int kRegisters = 65536;
// The constant memory of the kind of GPU the programs were written for.
constexpr size_t kConstantBytes = 64 * 1024;

// The first `key : value` line of a file of such lines, or "".
std::string field(const char* path, const char* key) {
  std::ifstream in(path);
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) != 0) continue;
    const size_t colon = line.find(':', n);
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

// The whole number a file starts with, or `otherwise` (a cgroup's "max", a missing file).
unsigned long long number_in(const char* path, unsigned long long otherwise) {
  std::ifstream in(path);
  unsigned long long n = 0;
  return in >> n ? n : otherwise;
}

struct Memory {
  size_t total;
  size_t free;
};

// The memory this process may have: the machine's, within its control group's limit (version
// 2 or 1) and its address-space limit. Free is what is left of each, the least of them.
Memory process_memory() {
  constexpr unsigned long long kNone = ~0ull;
  struct sysinfo info = {};
  sysinfo(&info);
  unsigned long long total = static_cast<unsigned long long>(info.totalram) * info.mem_unit;
  unsigned long long free = total;
  const std::string available = field("/proc/meminfo", "MemAvailable");
  if (!available.empty()) free = std::stoull(available) * 1024;  // in kB
  const auto within = [&](unsigned long long limit, unsigned long long used) {
    if (limit == kNone || limit >= total) return;
    total = limit;
    free = std::min(free, limit > used ? limit - used : 0);
  };
  within(number_in("/sys/fs/cgroup/memory.max", kNone),
         number_in("/sys/fs/cgroup/memory.current", 0));
  within(number_in("/sys/fs/cgroup/memory/memory.limit_in_bytes", kNone),
         number_in("/sys/fs/cgroup/memory/memory.usage_in_bytes", 0));
  struct rlimit as = {};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    within(as.rlim_cur, std::stoull("0" + field("/proc/self/status", "VmSize")) * 1024);
  }
  free = std::min(free, total);
  return {static_cast<size_t>(total), static_cast<size_t>(free)};
}

// The processor's clock in kHz: its highest, else what it ran at first asked, else 0 (unknown).
int clock_khz() {
  static const int khz = [] {
    const unsigned long long max =
        number_in("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", 0);
    if (max != 0) return static_cast<int>(max);
    const std::string mhz = field("/proc/cpuinfo", "cpu MHz");
    return mhz.empty() ? 0 : static_cast<int>(std::stod(mhz) * 1000);
  }();
  return khz;
}

// All but the memory, which changes: made once, since a program may ask for an attribute before
// every launch.
cudaDeviceProp make_properties() {
  cudaDeviceProp p = {};
  const unsigned workers = cpu_runtime::worker_count();
  std::string model = field("/proc/cpuinfo", "model name");
  if (model.empty()) model = "processor";
  std::snprintf(p.name, sizeof p.name, "cpu runtime: %s (%u worker%s)", model.c_str(), workers,
                workers == 1 ? "" : "s");
  p.sharedMemPerBlock = kDynamicSharedBytes;
  p.sharedMemPerBlockOptin = kDynamicSharedBytes;
  p.sharedMemPerMultiprocessor = kDynamicSharedBytes;
  p.regsPerBlock = kRegisters;
  p.regsPerMultiprocessor = kRegisters;
  p.warpSize = 32;
  p.memPitch = 2147483647;
  p.maxThreadsPerBlock = kMaxThreadsPerBlock;
  p.maxThreadsPerMultiProcessor = kMaxThreadsPerBlock * kBlocksPerWorker;
  p.maxBlocksPerMultiProcessor = kBlocksPerWorker;
  p.maxThreadsDim[0] = kMaxBlock.x;
  p.maxThreadsDim[1] = kMaxBlock.y;
  p.maxThreadsDim[2] = kMaxBlock.z;
  p.maxGridSize[0] = kMaxGrid.x;
  p.maxGridSize[1] = kMaxGrid.y;
  p.maxGridSize[2] = kMaxGrid.z;
  p.totalConstMem = kConstantBytes;
  p.major = kMajor;
  p.minor = kMinor;
  p.multiProcessorCount = static_cast<int>(workers);
  const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  p.l2CacheSize = l2 > 0 ? static_cast<int>(l2) : 0;
  // Device memory is the host's own: one address space, which the host and kernels share.
  p.integrated = 1;
  p.unifiedAddressing = 1;
  p.canMapHostMemory = 1;
  p.managedMemory = 1;
  p.directManagedMemAccessFromHost = 1;
  p.concurrentManagedAccess = 1;
  p.canUseHostPointerForRegisteredMem = 1;
  p.hostRegisterSupported = 1;
  p.hostNativeAtomicSupported = 1;
  p.globalL1CacheSupported = 1;
  p.localL1CacheSupported = 1;
  // Work runs one piece at a time, in one order: no two kernels, nor a copy and a kernel, at once.
  p.concurrentKernels = 0;
  p.asyncEngineCount = 0;
  p.streamPrioritiesSupported = 0;
  p.deviceNumaId = -1;
  p.hostNumaId = -1;
  return p;
}

const cudaDeviceProp& fixed_properties() {
  static const cudaDeviceProp p = make_properties();
  return p;
}

// The attribute's value, from the properties where they hold it; false for one not known.
bool attribute(const cudaDeviceProp& p, cudaDeviceAttr attr, int* value) {
  const struct {
    cudaDeviceAttr attr;
    long long value;
  } attributes[] = {
      {cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock},
      {cudaDevAttrMaxBlockDimX, p.maxThreadsDim[0]},
      {cudaDevAttrMaxBlockDimY, p.maxThreadsDim[1]},
      {cudaDevAttrMaxBlockDimZ, p.maxThreadsDim[2]},
      {cudaDevAttrMaxGridDimX, p.maxGridSize[0]},
      {cudaDevAttrMaxGridDimY, p.maxGridSize[1]},
      {cudaDevAttrMaxGridDimZ, p.maxGridSize[2]},
      {cudaDevAttrMaxSharedMemoryPerBlock, static_cast<long long>(p.sharedMemPerBlock)},
      {cudaDevAttrTotalConstantMemory, static_cast<long long>(p.totalConstMem)},
      {cudaDevAttrWarpSize, p.warpSize},
      {cudaDevAttrMaxPitch, static_cast<long long>(p.memPitch)},
      {cudaDevAttrMaxRegistersPerBlock, p.regsPerBlock},
      {cudaDevAttrClockRate, clock_khz()},
      {cudaDevAttrGpuOverlap, p.asyncEngineCount > 0},
      {cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
      {cudaDevAttrKernelExecTimeout, 0},
      {cudaDevAttrIntegrated, p.integrated},
      {cudaDevAttrCanMapHostMemory, p.canMapHostMemory},
      {cudaDevAttrComputeMode, cudaComputeModeDefault},
      {cudaDevAttrConcurrentKernels, p.concurrentKernels},
      {cudaDevAttrEccEnabled, p.ECCEnabled},
      {cudaDevAttrPciBusId, p.pciBusID},
      {cudaDevAttrPciDeviceId, p.pciDeviceID},
      {cudaDevAttrPciDomainId, p.pciDomainID},
      // Not known for the host's memory: a program that works out bandwidth from them gets 0.
      {cudaDevAttrMemoryClockRate, 0},
      {cudaDevAttrGlobalMemoryBusWidth, p.memoryBusWidth},
      {cudaDevAttrL2CacheSize, p.l2CacheSize},
      {cudaDevAttrMaxThreadsPerMultiProcessor, p.maxThreadsPerMultiProcessor},
      {cudaDevAttrAsyncEngineCount, p.asyncEngineCount},
      {cudaDevAttrUnifiedAddressing, p.unifiedAddressing},
      {cudaDevAttrComputeCapabilityMajor, p.major},
      {cudaDevAttrComputeCapabilityMinor, p.minor},
      {cudaDevAttrStreamPrioritiesSupported, p.streamPrioritiesSupported},
      {cudaDevAttrGlobalL1CacheSupported, p.globalL1CacheSupported},
      {cudaDevAttrLocalL1CacheSupported, p.localL1CacheSupported},
      {cudaDevAttrMaxSharedMemoryPerMultiprocessor,
       static_cast<long long>(p.sharedMemPerMultiprocessor)},
      {cudaDevAttrMaxRegistersPerMultiprocessor, p.regsPerMultiprocessor},
      {cudaDevAttrManagedMemory, p.managedMemory},
      {cudaDevAttrIsMultiGpuBoard, p.isMultiGpuBoard},
      {cudaDevAttrHostNativeAtomicSupported, p.hostNativeAtomicSupported},
      {cudaDevAttrPageableMemoryAccess, p.pageableMemoryAccess},
      {cudaDevAttrConcurrentManagedAccess, p.concurrentManagedAccess},
      {cudaDevAttrComputePreemptionSupported, p.computePreemptionSupported},
      {cudaDevAttrCanUseHostPointerForRegisteredMem, p.canUseHostPointerForRegisteredMem},
      {cudaDevAttrCooperativeLaunch, p.cooperativeLaunch},
      {cudaDevAttrMaxSharedMemoryPerBlockOptin, static_cast<long long>(p.sharedMemPerBlockOptin)},
      {cudaDevAttrHostRegisterSupported, p.hostRegisterSupported},
      {cudaDevAttrDirectManagedMemAccessFromHost, p.directManagedMemAccessFromHost},
      {cudaDevAttrMaxBlocksPerMultiprocessor, p.maxBlocksPerMultiProcessor},
      {cudaDevAttrReservedSharedMemoryPerBlock,
       static_cast<long long>(p.reservedSharedMemPerBlock)},
      {cudaDevAttrMemoryPoolsSupported, p.memoryPoolsSupported},
      {cudaDevAttrClusterLaunch, p.clusterLaunch},
      {cudaDevAttrIpcEventSupport, p.ipcEventSupported},
  };
  for (const auto& a : attributes) {
    if (a.attr == attr) {
      *value = static_cast<int>(a.value);
      return true;
    }
  }
  return false;
}

// What a question about the device returns before it answers. Unlike the calls that use the
// device, these still answer after a kernel's fault.
cudaError_t query_status() {
  if (settings().fail.no_device) return cudaErrorNoDevice;
  return in_host_function() ? cudaErrorNotPermitted : cudaSuccess;
}

// The same for a question about device `number`, which also needs an answer to go in.
cudaError_t query_status(const void* answer, int number) {
  if (const cudaError_t s = query_status(); s != cudaSuccess) return s;
  if (answer == nullptr) return cudaErrorInvalidValue;
  return number == 0 ? cudaSuccess : cudaErrorInvalidDevice;
}

}  // namespace

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return record(cudaErrorInvalidValue);
  const cudaError_t s = query_status();
  *count = s == cudaSuccess ? 1 : 0;
  return record(s);
}

cudaError_t cudaGetDevice(int* device_number) {
  if (const cudaError_t s = query_status(device_number, 0); s != cudaSuccess) return record(s);
  *device_number = 0;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device_number) {
  const cudaError_t s = query_status(prop, device_number);
  if (s != cudaSuccess) return record(s);
  *prop = fixed_properties();
  prop->totalGlobalMem = process_memory().total;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device_number) {
  const cudaError_t s = query_status(value, device_number);
  if (s != cudaSuccess) return record(s);
  int answer = 0;
  if (!attribute(fixed_properties(), attr, &answer)) return record(cudaErrorInvalidValue);
  *value = answer;
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
  {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.state);
    if (const cudaError_t s = usable(d, false); s != cudaSuccess) return record(s);
  }
  if (free == nullptr || total == nullptr) return record(cudaErrorInvalidValue);
  const Memory m = process_memory();
  *free = m.free;
  *total = m.total;
  return cudaSuccess;
}

// With no driver the real runtime gives 0 as the driver's version, and success.
cudaError_t cudaDriverGetVersion(int* driverVersion) {
  if (driverVersion == nullptr) return record(cudaErrorInvalidValue);
  *driverVersion = settings().fail.no_device ? 0 : kVersion;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
  if (runtimeVersion == nullptr) return record(cudaErrorInvalidValue);
  *runtimeVersion = kVersion;
  return cudaSuccess;
}
