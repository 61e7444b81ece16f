// The device as a program queries it, sets it up and resets it: each figure the runtime gives
// agrees with what it enforces, and a reset leaves a fresh device.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cpu_runtime/workers.h"
#include "device_buffer.h"
#include "gpu_conventions.h"

namespace {

// Each thread adds one atomically, so the total is the number of threads that ran even when blocks
// run at the same time; a plain increment could lose some.
__global__ void count_threads(unsigned* count) { atomicAdd(count, 1u); }

// Launched with a null pointer by the reset tests, to make a kernel fault on purpose.
__global__ void write_through_null(int* p) { p[threadIdx.x] = 1; }

__global__ void read_warp_size(int* out) { *out = warpSize; }

// Launches `grid` x `block` threads that count themselves, with `shared` bytes of dynamic
// shared memory; the launch's status, and how many ran.
std::pair<cudaError_t, unsigned> count_launch(dim3 grid, dim3 block, size_t shared = 0) {
  // The counter starts at zero, so a refused launch, which never touches it, reads back as 0
  // threads.
  unsigned* count = device_zeros<unsigned>(1);
  cudaLaunchConfig_t config = default_launch(grid, block);
  config.dynamicSmemBytes = shared;
  const cudaError_t status = cudaLaunchKernelEx(&config, count_threads, count);
  // Clears the status that a refused launch records, so that a later cudaGetLastError does not
  // report it.
  cudaGetLastError();
  unsigned ran = 0;
  // The copy waits for the launch before it reads the counter. These checks are EXPECT because
  // ASSERT returns without a value and would not compile in a function that returns a pair.
  EXPECT_EQ(cudaMemcpy(&ran, count, sizeof ran, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaFree(count), cudaSuccess);
  return {status, ran};
}

TEST(DeviceApi, OneDeviceNumberZero) {
  int count = 0;
  // Starts at a number no device has, so the 0 expected below has to come from the call.
  int number = -1;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaGetDevice(&number), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(number, 0);
  int driver = 0;
  int runtime = 0;
  ASSERT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  ASSERT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
  EXPECT_EQ(driver, 13000);
  EXPECT_EQ(runtime, 13000);
  // The version the header was compiled with must match the one the runtime reports; 13000 reads
  // as 13.0.
  EXPECT_EQ(CUDART_VERSION, runtime);
}

// The limits a launch is checked against are the ones the properties give: a launch at each
// runs every thread, one past it is refused and runs none.
TEST(DeviceApi, PropertiesAreTheLimitsLaunchesAreCheckedAgainst) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  EXPECT_EQ(p.warpSize, 32);
  EXPECT_EQ(p.major * 10 + p.minor, 75);
  const cudaError_t config = cudaErrorInvalidConfiguration;
  const unsigned most = p.maxThreadsPerBlock;
  // What a refused launch must give: the configuration error, and not one thread run.
  const std::pair<cudaError_t, unsigned> none = {config, 0};
  EXPECT_EQ(count_launch(1, most), std::make_pair(cudaSuccess, most));
  EXPECT_EQ(count_launch(1, most + 1), none);
  // A block of 1 x 1 x maxThreadsDim[2] tests the depth by itself. With a depth of 64, one more
  // makes 65 threads, far below the 1024 a block may hold, so only the depth limit can refuse it.
  const dim3 deepest(1, 1, p.maxThreadsDim[2]);
  EXPECT_EQ(count_launch(1, deepest), std::make_pair(cudaSuccess, deepest.z));
  EXPECT_EQ(count_launch(1, dim3(1, 1, deepest.z + 1)), none);
  EXPECT_EQ(count_launch(1, dim3(p.maxThreadsDim[0] + 1, 1, 1)), none);
  EXPECT_EQ(count_launch(1, dim3(1, p.maxThreadsDim[1] + 1, 1)), none);
  // The grid's y limit is run in full with blocks of one thread, which keeps the launch small. For
  // x and z only the refusal one past the limit is tested.
  const dim3 tallest(1, p.maxGridSize[1], 1);
  EXPECT_EQ(count_launch(tallest, 1), std::make_pair(cudaSuccess, tallest.y));
  EXPECT_EQ(count_launch(dim3(1, tallest.y + 1, 1), 1), none);
  EXPECT_EQ(count_launch(dim3(1, 1, p.maxGridSize[2] + 1), 1), none);
  // The cast comes before the addition because the limit is an int: at 2147483647 adding one would
  // overflow it, while unsigned arithmetic gives 2147483648.
  EXPECT_EQ(count_launch(dim3(unsigned(p.maxGridSize[0]) + 1, 1, 1), 1), none);
  // Dynamic shared memory is allowed up to the whole per-block figure, and a single byte more is
  // refused.
  EXPECT_EQ(count_launch(1, 32, p.sharedMemPerBlock), std::make_pair(cudaSuccess, 32u));
  EXPECT_EQ(count_launch(1, 32, p.sharedMemPerBlock + 1), none);
  int* warp = nullptr;
  ASSERT_EQ(cudaMalloc(&warp, sizeof(int)), cudaSuccess);
  const cudaLaunchConfig_t one = default_launch(1, 1);
  // The warp size a kernel sees is a separate source from the property, so it is read on the
  // device and compared with it.
  ASSERT_EQ(cudaLaunchKernelEx(&one, read_warp_size, warp), cudaSuccess);
  int kernel_warp = 0;
  ASSERT_EQ(cudaMemcpy(&kernel_warp, warp, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(kernel_warp, p.warpSize);
  EXPECT_EQ(cudaFree(warp), cudaSuccess);
}

TEST(DeviceApi, PropertiesDescribeTheProcessAndItsWorkers) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  const int workers = static_cast<int>(cpu_runtime::worker_count());
  EXPECT_EQ(p.multiProcessorCount, workers);
  const std::string name = p.name;
  EXPECT_EQ(name.rfind("cpu runtime: ", 0), 0u) << name;
  const std::string tail =
      " (" + std::to_string(workers) + (workers == 1 ? " worker)" : " workers)");
  // Only the two ends of the name are fixed. What stands between the prefix and the worker count
  // depends on the machine and is not checked.
  EXPECT_EQ(name.substr(name.size() - tail.size()), tail) << name;
  struct sysinfo info = {};
  ASSERT_EQ(sysinfo(&info), 0);
  // sysinfo counts memory in units of mem_unit bytes, so the product is the machine's memory in
  // bytes, the upper bound for what the device may claim.
  const size_t machine = size_t{info.totalram} * info.mem_unit;
  EXPECT_GT(p.totalGlobalMem, 0u);
  EXPECT_LE(p.totalGlobalMem, machine);
  size_t free = 0;
  size_t total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(total, p.totalGlobalMem);
  EXPECT_GT(free, 0u);
  EXPECT_LE(free, total);
}

// Each attribute is the property of the same meaning.
TEST(DeviceApi, AttributesAgreeWithTheProperties) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  // The wanted values share one signed 64-bit column, so the int fields widen into it and the
  // size_t fields are cast. The compute mode has no property beside it here and is compared with
  // the default mode's constant.
  const std::vector<std::pair<cudaDeviceAttr, long long>> expected = {
      {cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock},
      {cudaDevAttrMaxBlockDimX, p.maxThreadsDim[0]},
      {cudaDevAttrMaxBlockDimY, p.maxThreadsDim[1]},
      {cudaDevAttrMaxBlockDimZ, p.maxThreadsDim[2]},
      {cudaDevAttrMaxGridDimX, p.maxGridSize[0]},
      {cudaDevAttrMaxGridDimY, p.maxGridSize[1]},
      {cudaDevAttrMaxGridDimZ, p.maxGridSize[2]},
      {cudaDevAttrMaxSharedMemoryPerBlock, static_cast<long long>(p.sharedMemPerBlock)},
      {cudaDevAttrWarpSize, p.warpSize},
      {cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
      {cudaDevAttrComputeCapabilityMajor, p.major},
      {cudaDevAttrComputeCapabilityMinor, p.minor},
      {cudaDevAttrL2CacheSize, p.l2CacheSize},
      {cudaDevAttrConcurrentKernels, p.concurrentKernels},
      {cudaDevAttrUnifiedAddressing, p.unifiedAddressing},
      {cudaDevAttrManagedMemory, p.managedMemory},
      {cudaDevAttrMaxThreadsPerMultiProcessor, p.maxThreadsPerMultiProcessor},
      {cudaDevAttrMaxSharedMemoryPerMultiprocessor,
       static_cast<long long>(p.sharedMemPerMultiprocessor)},
      {cudaDevAttrStreamPrioritiesSupported, p.streamPrioritiesSupported},
      {cudaDevAttrComputeMode, cudaComputeModeDefault},
  };
  for (const auto& [attr, want] : expected) {
    // Reset to -1 for each attribute, so that a call which reports success without writing a value
    // does not pass on the previous attribute's figure.
    int value = -1;
    ASSERT_EQ(cudaDeviceGetAttribute(&value, attr, 0), cudaSuccess) << attr;
    EXPECT_EQ(value, want) << attr;
  }
  // The clock rate is only required not to be negative, so 0 is accepted.
  int clock = -1;
  ASSERT_EQ(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 0), cudaSuccess);
  EXPECT_GE(clock, 0);
}

// Accepted and kept with no effect; a reset puts back what the device started with.
TEST(DeviceApi, LimitsFlagsAndCacheSettingsAreKeptUntilAReset) {
  const cudaLimit limits[] = {cudaLimitStackSize, cudaLimitPrintfFifoSize, cudaLimitMallocHeapSize};
  std::vector<size_t> first;
  for (cudaLimit limit : limits) {
    size_t value = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&value, limit), cudaSuccess);
    first.push_back(value);
    // Twice the old value plus 4096 differs from the old value whatever that was, even 0: a stack
    // limit of 1024 becomes 6144. Reading back the new figure therefore proves that the set took
    // effect.
    ASSERT_EQ(cudaDeviceSetLimit(limit, value * 2 + 4096), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetLimit(&value, limit), cudaSuccess);
    EXPECT_EQ(value, first.back() * 2 + 4096);
  }
  // The starting values in the order of the limits array: 1024 bytes, 1 MiB and 8 MiB. The
  // parentheses keep the macro from splitting the braced list at its commas. This also needs the
  // limits to be untouched when the test begins.
  EXPECT_EQ(first, (std::vector<size_t>{1024, size_t{1} << 20, size_t{8} << 20}));
  // Starts at 1 so that the 0 expected below can only have been written by the call.
  unsigned flags = 1;
  ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
  EXPECT_EQ(flags, 0u);
  const unsigned set = cudaDeviceScheduleBlockingSync | cudaDeviceMapHost;
  ASSERT_EQ(cudaSetDeviceFlags(set), cudaSuccess);
  ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
  EXPECT_EQ(flags, set);
  cudaFuncCache cache = cudaFuncCachePreferNone;
  ASSERT_EQ(cudaDeviceSetCacheConfig(cudaFuncCachePreferShared), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetCacheConfig(&cache), cudaSuccess);
  EXPECT_EQ(cache, cudaFuncCachePreferShared);
  // The settings for a single function are only required to be accepted; nothing reads them back.
  EXPECT_EQ(cudaFuncSetCacheConfig(count_threads, cudaFuncCachePreferL1), cudaSuccess);
  EXPECT_EQ(
      cudaFuncSetAttribute(count_threads, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024),
      cudaSuccess);
  EXPECT_EQ(cudaFuncSetAttribute(count_threads, cudaFuncAttributePreferredSharedMemoryCarveout, -1),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  // The limits are compared with the values saved before they were changed, so this loop checks
  // that the reset restores them, while the list above checks what they are.
  for (size_t k = 0; k < first.size(); ++k) {
    size_t value = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&value, limits[k]), cudaSuccess);
    EXPECT_EQ(value, first[k]);
  }
  ASSERT_EQ(cudaDeviceGetCacheConfig(&cache), cudaSuccess);
  EXPECT_EQ(cache, cudaFuncCachePreferNone);
  ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
  EXPECT_EQ(flags, 0u);
}

// Every status has its enum's name; one the runtime does not know has a name that says so.
TEST(DeviceApi, EveryStatusHasItsName) {
// Pairs a status with its own spelling, so the expected name cannot drift from the enumerator:
// NAMED(cudaSuccess) becomes { cudaSuccess, "cudaSuccess" }.
#define NAMED(status) \
  { status, #status }
  const std::vector<std::pair<cudaError_t, std::string>> statuses = {
      NAMED(cudaSuccess),
      NAMED(cudaErrorInvalidValue),
      NAMED(cudaErrorMemoryAllocation),
      NAMED(cudaErrorInitializationError),
      NAMED(cudaErrorInvalidConfiguration),
      NAMED(cudaErrorInvalidPitchValue),
      NAMED(cudaErrorInvalidSymbol),
      NAMED(cudaErrorInvalidHostPointer),
      NAMED(cudaErrorInvalidDevicePointer),
      NAMED(cudaErrorInvalidMemcpyDirection),
      NAMED(cudaErrorInvalidDeviceFunction),
      NAMED(cudaErrorNoDevice),
      NAMED(cudaErrorInvalidDevice),
      NAMED(cudaErrorUnsupportedLimit),
      NAMED(cudaErrorInvalidResourceHandle),
      NAMED(cudaErrorIllegalState),
      NAMED(cudaErrorNotReady),
      NAMED(cudaErrorIllegalAddress),
      NAMED(cudaErrorLaunchOutOfResources),
      NAMED(cudaErrorLaunchTimeout),
      NAMED(cudaErrorAssert),
      NAMED(cudaErrorHostMemoryAlreadyRegistered),
      NAMED(cudaErrorHostMemoryNotRegistered),
      NAMED(cudaErrorIllegalInstruction),
      NAMED(cudaErrorLaunchFailure),
      NAMED(cudaErrorCooperativeLaunchTooLarge),
      NAMED(cudaErrorNotPermitted),
      NAMED(cudaErrorNotSupported),
      NAMED(cudaErrorUnknown),
  };
#undef NAMED
  for (const auto& [status, name] : statuses) {
    EXPECT_EQ(cudaGetErrorName(status), name);
    // The wording of the description is left open; it only must not be the fallback for unknown
    // codes.
    EXPECT_NE(std::string(cudaGetErrorString(status)), "unknown status code") << name;
  }
  // The cast makes a status that is not in the list above, to reach the fallback name.
  EXPECT_STREQ(cudaGetErrorName(cudaError_t(12345)), "unknown status code");
}

// A reset ends a kernel's fault: the sticky status clears, and memory, streams, events and
// launches work as on a fresh device; what was made before it is gone.
TEST(DeviceApi, ResetAfterAFaultGivesAFreshDevice) {
  // The allocation, stream and event are made before the fault so that their old handles can be
  // tried again after the reset.
  int* before = nullptr;
  cudaStream_t stream = nullptr;
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaMalloc(&before, 64), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  const cudaLaunchConfig_t one = default_launch(1, 1);
  // The launch itself succeeds, because the fault happens when the kernel runs; the synchronize
  // after it is the first call to report it. The cast gives the null argument the kernel's
  // parameter type.
  ASSERT_EQ(cudaLaunchKernelEx(&one, write_through_null, static_cast<int*>(nullptr)), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  int* more = nullptr;
  // The fault is sticky: calls that have nothing to do with the kernel return its status until the
  // device is reset.
  EXPECT_EQ(cudaMalloc(&more, 64), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaStreamQuery(stream), cudaErrorIllegalAddress);

  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // The reset released this memory, so its address is no longer an allocation that can be freed.
  // The stream and the event are refused as handles instead.
  EXPECT_EQ(cudaFree(before), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamQuery(stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventQuery(event), cudaErrorInvalidResourceHandle);
  // Drops the errors that the three calls on stale handles have just recorded.
  cudaGetLastError();
  // 4 blocks of 256 threads make 1024, all of which must run after the reset.
  EXPECT_EQ(count_launch(4, 256), std::make_pair(cudaSuccess, 1024u));
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  // A fault that no call has reported yet goes too.
  ASSERT_EQ(cudaLaunchKernelEx(&one, write_through_null, static_cast<int*>(nullptr)), cudaSuccess);
  // No synchronize comes before this reset, so the fault is still unreported; it must not surface
  // in the synchronize that follows.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(count_launch(1, 32), std::make_pair(cudaSuccess, 32u));
}

// A reset with launches, streams and recorded events outstanding, while another host thread
// creates and destroys streams and events: that thread's calls succeed, or find a handle that
// the reset took away, and nothing is left of the first thread's work.
TEST(DeviceApi, ResetWithWorkOutstandingAndAnotherThreadBusy) {
  std::atomic<bool> stop{false};
  // Counts the second thread's unexpected statuses. It is atomic because that thread writes it,
  // and it is checked once the thread has ended.
  std::atomic<int> other{0};
  std::thread busy([&] {
    while (!stop.load()) {
      cudaStream_t s = nullptr;
      cudaEvent_t e = nullptr;
      // Creating a stream or an event must succeed even while the other thread resets the device;
      // only the calls on existing handles may find them gone.
      if (cudaStreamCreate(&s) != cudaSuccess || cudaEventCreate(&e) != cudaSuccess) other++;
      const cudaError_t recorded = cudaEventRecord(e, s);
      const cudaError_t destroyed = cudaStreamDestroy(s);
      const cudaError_t gone = cudaEventDestroy(e);
      // A reset can land between the creation and any of these three calls, so an invalid handle
      // is as good an answer as success. Any other status counts as a failure.
      for (cudaError_t status : {recorded, destroyed, gone}) {
        if (status != cudaSuccess && status != cudaErrorInvalidResourceHandle) other++;
      }
      cudaGetLastError();
    }
  });
  // Repeated so that the resets have many chances to fall between different calls of the other
  // thread.
  for (int round = 0; round < 20; ++round) {
    unsigned* count = device_zeros<unsigned>(1);
    cudaStream_t stream = nullptr;
    cudaEvent_t event = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
    // 64 blocks of 256 threads, 16384 in all, go to a stream of their own, and nothing waits for
    // them before the reset.
    cudaLaunchConfig_t config = default_launch(64, 256);
    config.stream = stream;
    ASSERT_EQ(cudaLaunchKernelEx(&config, count_threads, count), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(event, stream), cudaSuccess);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    // The reset has already released the counter, the event and the stream, so each call must
    // refuse its stale handle, and nothing needs cleaning up at the end of a round.
    EXPECT_EQ(cudaFree(count), cudaErrorInvalidValue);
    EXPECT_EQ(cudaEventSynchronize(event), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorInvalidResourceHandle);
    cudaGetLastError();
  }
  // Must come before the join, since the other thread loops until it sees the flag.
  stop = true;
  busy.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(count_launch(2, 64), std::make_pair(cudaSuccess, 128u));
}

// A child made by fork resets its own copy of the device: its streams and memory go, and the
// parent's stay as they were.
TEST(DeviceApi, ResetInAChildLeavesTheParentsDevice) {
  const std::vector<unsigned> data = {7, 8, 9};
  // Known contents, so that the parent can later tell that its memory was left alone, not merely
  // that the address is still valid.
  unsigned* kept = device_zeros<unsigned>(data.size());
  ASSERT_EQ(cudaMemcpy(kept, data.data(), sizeof(unsigned) * data.size(), cudaMemcpyHostToDevice),
            cudaSuccess);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // The child gets a copy of the process's memory but only the thread that called fork, so its
  // launch below also shows that kernels still run there without the parent's other threads.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child's verdict is its exit status: 0 when each step went as it should.
    int failed = 0;
    // Each step sets a bit of its own: 1 for the reset, 2 for the memory, 4 for the stream and 8
    // for the launch. An exit status of 10 would mean that the memory and launch steps failed.
    failed |= cudaDeviceReset() != cudaSuccess;
    failed |= (cudaFree(kept) != cudaErrorInvalidValue) << 1;
    failed |= (cudaStreamQuery(stream) != cudaErrorInvalidResourceHandle) << 2;
    failed |= (count_launch(8, 128) != std::make_pair(cudaSuccess, 1024u)) << 3;
    // _exit ends the child at once, without exit handlers or a second flush of output buffered
    // before the fork, and keeps it from running on into the parent's checks.
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status only has a meaning if the child ended normally, so a child killed by a signal
  // fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child has ended by now, so its reset is complete when the parent checks its own data and
  // stream.
  std::vector<unsigned> back(data.size());
  ASSERT_EQ(cudaMemcpy(back.data(), kept, sizeof(unsigned) * back.size(), cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(back, data);
  EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(cudaFree(kept), cudaSuccess);
}

}  // namespace
