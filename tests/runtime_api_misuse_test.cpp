// Every misuse of the device, stream and event calls, with the status the real runtime
// documents for it: the call returns it, it becomes the thread's last error, and the call's
// output is left as it was.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gpu_conventions.h"

namespace {

// An empty kernel serves both as a launch target and as the function whose attributes are set. It
// takes no arguments, so a launch of it can go wrong only through its configuration.
__global__ void do_nothing() {}

// Handed over only together with a destroyed stream, in a call that must be refused, so this body
// is not expected to run. The null function is a separate case on a live stream.
void host_function(void*) {}
// Goes with flag 1 on a live stream and with flag 0 on a destroyed one. The callback itself is
// valid both times, so the status can be put down to the other argument.
void callback(cudaStream_t, cudaError_t, void*) {}

// One row of the misuse table. The status is checked twice, as the value the call returns and as
// the last error after it, and the text names the row when either check fails. No row expects
// cudaSuccess, so a call that returned the right status without recording it as the last error
// would still be caught.
struct Case {
  const char* what;
  std::function<cudaError_t()> call;
  cudaError_t status;
};

// The handles the cases use: live ones, destroyed ones, events recorded and not, and handles
// that were never the runtime's.
struct Handles {
  // The checks here are EXPECT and not ASSERT because a fatal assertion returns from the function
  // it stands in, which does not compile in a constructor.
  Handles() {
    EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    EXPECT_EQ(cudaStreamCreate(&destroyed_stream), cudaSuccess);
    // The handle is passed by value, so destroyed_stream keeps its old value. The cases need that:
    // a null stream would mean the default stream, which is valid in most calls.
    EXPECT_EQ(cudaStreamDestroy(destroyed_stream), cudaSuccess);
    for (cudaEvent_t* e : {&recorded, &never_recorded, &destroyed_event}) {
      EXPECT_EQ(cudaEventCreate(e), cudaSuccess);
    }
    // This event is recorded below just as the timed one is, so the elapsed-time cases that use it
    // can fail only because timing is disabled. The opposite cause, timing enabled but no record,
    // is covered by never_recorded.
    EXPECT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(recorded, stream), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(untimed, stream), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(destroyed_event), cudaSuccess);
  }
  cudaStream_t stream = nullptr;
  cudaStream_t destroyed_stream = nullptr;
  cudaEvent_t recorded = nullptr;
  cudaEvent_t never_recorded = nullptr;
  cudaEvent_t untimed = nullptr;
  cudaEvent_t destroyed_event = nullptr;
  // Being a member, it keeps its address for as long as the Handles object lives, and that address
  // is not null, so the foreign handles cannot be mistaken for the default stream.
  int local = 0;  // its address is a handle the runtime never gave
  cudaStream_t foreign_stream() { return reinterpret_cast<cudaStream_t>(&local); }
  cudaEvent_t foreign_event() { return reinterpret_cast<cudaEvent_t>(&local); }
};

// Builds the table without making any of the calls; the test makes them later, row by row. Many
// rows reach the handles through the reference, so the Handles object must outlive the returned
// vector.
std::vector<Case> misuses(Handles& h) {
  // These names shorten the statuses that recur in the table; a row that expects another one, such
  // as cudaErrorUnsupportedLimit, spells it out.
  constexpr cudaError_t value = cudaErrorInvalidValue;
  constexpr cudaError_t device = cudaErrorInvalidDevice;
  constexpr cudaError_t handle = cudaErrorInvalidResourceHandle;
  // Where the cases answer: the lambdas outlive this function.
  static int n = 0;
  // Static storage also lets lambdas with an empty capture list name these variables. The rows
  // share them and nobody reads them afterwards: that a failed call leaves its output alone is
  // checked in the test with locals of its own.
  static size_t size = 0;
  static cudaDeviceProp prop;
  static cudaStream_t s = nullptr;
  static cudaEvent_t e = nullptr;
  static float ms = 0;
  static unsigned flags = 0;
  // The kernel's name decays to a function pointer here, and the [=] lambdas below keep their own
  // copy of it.
  const auto kernel = do_nothing;
  const auto launch_on = [](cudaStream_t stream) {
    // One block of one thread is a valid shape, which leaves the stream as the only reason to
    // refuse the launch.
    cudaLaunchConfig_t config = default_launch(1, 1);
    config.stream = stream;
    return cudaLaunchKernelEx(&config, do_nothing);
  };
  // A row has one thing wrong and the rest valid, so that its status has a single cause:
  // "properties into null" asks for device 0, which exists, while "properties of device 1" passes
  // a real structure. Keep to this when adding rows, since with two wrong arguments the status
  // would depend on which one the runtime checks first.
  return {
      // Device query.
      {"count into null", [] { return cudaGetDeviceCount(nullptr); }, value},
      {"device number into null", [] { return cudaGetDevice(nullptr); }, value},
      {"set device 1", [] { return cudaSetDevice(1); }, device},
      {"set device -1", [] { return cudaSetDevice(-1); }, device},
      {"properties into null", [] { return cudaGetDeviceProperties(nullptr, 0); }, value},
      {"properties of device 1", [] { return cudaGetDeviceProperties(&prop, 1); }, device},
      {"properties of device -1", [] { return cudaGetDeviceProperties(&prop, -1); }, device},
      {"attribute into null",
       [] { return cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0); }, value},
      {"attribute of device 1", [] { return cudaDeviceGetAttribute(&n, cudaDevAttrWarpSize, 1); },
       device},
      {"attribute 0", [] { return cudaDeviceGetAttribute(&n, cudaDeviceAttr(0), 0); }, value},
      {"attribute 9999", [] { return cudaDeviceGetAttribute(&n, cudaDeviceAttr(9999), 0); }, value},
      {"free memory into null", [] { return cudaMemGetInfo(nullptr, &size); }, value},
      {"total memory into null", [] { return cudaMemGetInfo(&size, nullptr); }, value},
      {"driver version into null", [] { return cudaDriverGetVersion(nullptr); }, value},
      {"runtime version into null", [] { return cudaRuntimeGetVersion(nullptr); }, value},
      // Device settings.
      {"set device-runtime sync depth",
       [] { return cudaDeviceSetLimit(cudaLimitDevRuntimeSyncDepth, 2); },
       cudaErrorUnsupportedLimit},
      {"get persisting L2 size",
       [] { return cudaDeviceGetLimit(&size, cudaLimitPersistingL2CacheSize); },
       cudaErrorUnsupportedLimit},
      {"set limit 99", [] { return cudaDeviceSetLimit(cudaLimit(99), 1); }, value},
      {"get limit 99", [] { return cudaDeviceGetLimit(&size, cudaLimit(99)); }, value},
      {"limit into null", [] { return cudaDeviceGetLimit(nullptr, cudaLimitStackSize); }, value},
      {"two ways of waiting",
       [] { return cudaSetDeviceFlags(cudaDeviceScheduleSpin | cudaDeviceScheduleYield); }, value},
      {"device flag 0x20", [] { return cudaSetDeviceFlags(0x20); }, value},
      {"device flags into null", [] { return cudaGetDeviceFlags(nullptr); }, value},
      {"cache config 4", [] { return cudaDeviceSetCacheConfig(cudaFuncCache(4)); }, value},
      {"cache config into null", [] { return cudaDeviceGetCacheConfig(nullptr); }, value},
      {"kernel cache config of null",
       [] {
         // A null kernel has its own status, cudaErrorInvalidDeviceFunction, unlike a null output
         // pointer, which gives cudaErrorInvalidValue. The cast gives the bare nullptr a pointer
         // type.
         return cudaFuncSetCacheConfig(static_cast<const void*>(nullptr), cudaFuncCachePreferL1);
       },
       cudaErrorInvalidDeviceFunction},
      {"kernel cache config 7", [=] { return cudaFuncSetCacheConfig(kernel, cudaFuncCache(7)); },
       value},
      {"kernel attribute of null",
       [] {
         // The attribute and its value 0 are both acceptable, so only the null kernel can cause
         // the failure.
         return cudaFuncSetAttribute(static_cast<const void*>(nullptr),
                                     cudaFuncAttributeMaxDynamicSharedMemorySize, 0);
       },
       cudaErrorInvalidDeviceFunction},
      {"dynamic shared memory past 48 KiB",
       [=] {
         // 48 * 1024 + 1 = 49153 bytes, a single byte past the limit, so an off-by-one in the
         // comparison would show.
         return cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                     48 * 1024 + 1);
       },
       value},
      {"dynamic shared memory -1",
       [=] {
         // The value is a signed int, so the lower end needs a case as well; a check of the upper
         // limit alone would let -1 through.
         return cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, -1);
       },
       value},
      {"carveout 101",
       [=] {
         // The carveout is a percentage, which makes 101 the first value above its range.
         return cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout, 101);
       },
       value},
      {"kernel attribute 0", [=] { return cudaFuncSetAttribute(kernel, cudaFuncAttribute(0), 0); },
       value},
      // Streams.
      {"stream into null", [] { return cudaStreamCreate(nullptr); }, value},
      {"stream with flags into null", [] { return cudaStreamCreateWithFlags(nullptr, 0); }, value},
      {"stream flag 2", [] { return cudaStreamCreateWithFlags(&s, 2); }, value},
      {"stream with priority, flag 4", [] { return cudaStreamCreateWithPriority(&s, 4, 0); },
       value},
      {"destroy a destroyed stream", [&] { return cudaStreamDestroy(h.destroyed_stream); }, handle},
      {"destroy the default stream", [] { return cudaStreamDestroy(nullptr); }, handle},
      {"destroy cudaStreamLegacy", [] { return cudaStreamDestroy(cudaStreamLegacy); }, handle},
      {"destroy cudaStreamPerThread", [] { return cudaStreamDestroy(cudaStreamPerThread); },
       handle},
      {"destroy a foreign stream", [&] { return cudaStreamDestroy(h.foreign_stream()); }, handle},
      {"destroy an event as a stream",
       [&] { return cudaStreamDestroy(reinterpret_cast<cudaStream_t>(h.recorded)); }, handle},
      {"synchronize a destroyed stream", [&] { return cudaStreamSynchronize(h.destroyed_stream); },
       handle},
      {"query a destroyed stream", [&] { return cudaStreamQuery(h.destroyed_stream); }, handle},
      {"query a foreign stream", [&] { return cudaStreamQuery(h.foreign_stream()); }, handle},
      {"flags into null", [&] { return cudaStreamGetFlags(h.stream, nullptr); }, value},
      {"flags of a destroyed stream",
       [&] { return cudaStreamGetFlags(h.destroyed_stream, &flags); }, handle},
      {"priority into null", [&] { return cudaStreamGetPriority(h.stream, nullptr); }, value},
      {"priority of a destroyed stream",
       [&] { return cudaStreamGetPriority(h.destroyed_stream, &n); }, handle},
      {"launch on a destroyed stream", [&] { return launch_on(h.destroyed_stream); }, handle},
      {"launch on a foreign stream", [&] { return launch_on(h.foreign_stream()); }, handle},
      {"null host function", [&] { return cudaLaunchHostFunc(h.stream, nullptr, nullptr); }, value},
      {"host function on a destroyed stream",
       [&] { return cudaLaunchHostFunc(h.destroyed_stream, host_function, nullptr); }, handle},
      {"null callback", [&] { return cudaStreamAddCallback(h.stream, nullptr, nullptr, 0); },
       value},
      {"callback flag 1", [&] { return cudaStreamAddCallback(h.stream, callback, nullptr, 1); },
       value},
      {"callback on a destroyed stream",
       [&] { return cudaStreamAddCallback(h.destroyed_stream, callback, nullptr, 0); }, handle},
      {"destroyed stream waits for an event",
       [&] { return cudaStreamWaitEvent(h.destroyed_stream, h.recorded); }, handle},
      {"stream waits for a destroyed event",
       [&] { return cudaStreamWaitEvent(h.stream, h.destroyed_event); }, handle},
      {"stream waits with flag 2", [&] { return cudaStreamWaitEvent(h.stream, h.recorded, 2); },
       value},
      // Events.
      {"event into null", [] { return cudaEventCreate(nullptr); }, value},
      {"event with flags into null", [] { return cudaEventCreateWithFlags(nullptr, 0); }, value},
      {"event flag 8", [] { return cudaEventCreateWithFlags(&e, 8); }, value},
      {"timed interprocess event",
       [] { return cudaEventCreateWithFlags(&e, cudaEventInterprocess); }, value},
      {"untimed interprocess event",
       [] { return cudaEventCreateWithFlags(&e, cudaEventInterprocess | cudaEventDisableTiming); },
       cudaErrorNotSupported},
      {"record a destroyed event", [&] { return cudaEventRecord(h.destroyed_event); }, handle},
      {"record a foreign event", [&] { return cudaEventRecord(h.foreign_event()); }, handle},
      {"record on a destroyed stream",
       [&] { return cudaEventRecord(h.recorded, h.destroyed_stream); }, handle},
      {"record with flag 2", [&] { return cudaEventRecordWithFlags(h.recorded, h.stream, 2); },
       value},
      {"query a destroyed event", [&] { return cudaEventQuery(h.destroyed_event); }, handle},
      {"query a stream as an event",
       [&] { return cudaEventQuery(reinterpret_cast<cudaEvent_t>(h.stream)); }, handle},
      {"synchronize a destroyed event", [&] { return cudaEventSynchronize(h.destroyed_event); },
       handle},
      {"destroy a destroyed event", [&] { return cudaEventDestroy(h.destroyed_event); }, handle},
      {"destroy a null event", [] { return cudaEventDestroy(nullptr); }, handle},
      {"elapsed time into null",
       [&] { return cudaEventElapsedTime(nullptr, h.recorded, h.recorded); }, value},
      {"elapsed time from an event never recorded",
       [&] { return cudaEventElapsedTime(&ms, h.never_recorded, h.recorded); }, handle},
      {"elapsed time to an event never recorded",
       [&] { return cudaEventElapsedTime(&ms, h.recorded, h.never_recorded); }, handle},
      {"elapsed time from an untimed event",
       [&] { return cudaEventElapsedTime(&ms, h.untimed, h.recorded); }, handle},
      {"elapsed time to an untimed event",
       [&] { return cudaEventElapsedTime(&ms, h.recorded, h.untimed); }, handle},
      {"elapsed time from a destroyed event",
       [&] { return cudaEventElapsedTime(&ms, h.destroyed_event, h.recorded); }, handle},
      {"elapsed time to a destroyed event",
       [&] { return cudaEventElapsedTime(&ms, h.recorded, h.destroyed_event); }, handle},
  };
}

TEST(RuntimeApiMisuse, EachReturnsItsStatusAsTheLastErrorAndTouchesNothing) {
  // Reading the last error also resets it, so the table starts from cudaSuccess. The assertion is
  // fatal because an error left by earlier code would blur the checks that follow.
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  Handles h;
  // The loop keeps the returned vector alive until it ends, and `h` is declared before it, so the
  // handles are there for every call.
  for (const Case& c : misuses(h)) {
    EXPECT_EQ(c.call(), c.status) << c.what;
    // This must directly follow the call. It also resets the error, so a row cannot pass on the
    // status that the row before it left behind, even where both expect the same one.
    EXPECT_EQ(cudaGetLastError(), c.status) << c.what;
  }
  // Nothing was written where the calls that failed would have answered.
  int n = -7;
  // -7 is a marker that neither a device count nor a warp size could be. Two different causes are
  // tried on it, an unknown attribute and a device that does not exist.
  EXPECT_EQ(cudaDeviceGetAttribute(&n, cudaDeviceAttr(9999), 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(&n, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
  // The variable starts as a live handle instead of null, so a failed creation that cleared its
  // output would be noticed as well as one that stored a new stream. The event below is treated
  // the same way.
  cudaStream_t s = h.stream;
  EXPECT_EQ(cudaStreamCreateWithFlags(&s, 2), cudaErrorInvalidValue);
  cudaEvent_t e = h.recorded;
  EXPECT_EQ(cudaEventCreateWithFlags(&e, cudaEventInterprocess), cudaErrorInvalidValue);
  // A valid measurement between `recorded` and itself gives 0, so -1 can only be the starting
  // value.
  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, h.recorded, h.untimed), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(n, -7);
  EXPECT_EQ(s, h.stream);
  EXPECT_EQ(e, h.recorded);
  EXPECT_EQ(ms, -1);
  // And the handles the cases used still work.
  EXPECT_EQ(cudaStreamSynchronize(h.stream), cudaSuccess);
  // The synchronisation above has to come first: an elapsed time is available only once the event
  // has completed, and `recorded` was recorded on that stream. With the same event at both ends
  // the result is exactly 0, which also shows that the call overwrites the -1.
  EXPECT_EQ(cudaEventElapsedTime(&ms, h.recorded, h.recorded), cudaSuccess);
  EXPECT_EQ(ms, 0);
  // The failing calls after the loop left their status behind, and later successful calls do not
  // clear it. Reading it here keeps it from a test that runs next on this thread and expects
  // cudaSuccess at its start.
  cudaGetLastError();
}

// With no usable device every call fails with cudaErrorNoDevice, the device count is 0, and the
// driver's version is 0 as the real runtime gives it.
TEST(RuntimeApiNoDevice, EveryCallFails) {
  // Nothing here hides the device: the process must already run where none is usable. The test
  // above needs a working one to create its streams and events, so the two cannot both pass in the
  // same process.
  cudaDeviceProp prop;
  // The marker -1 differs from the 0 that the device count must give.
  int n = -1;
  size_t a = 0;
  size_t b = 0;
  cudaStream_t s = nullptr;
  cudaEvent_t e = nullptr;
  // The arguments are all valid, with device 0, real output places and the default stream, so the
  // missing device is the only thing that can make these calls fail. The lambdas refer to the
  // locals above and are called only within this test.
  const std::vector<std::pair<const char*, std::function<cudaError_t()>>> calls = {
      {"cudaGetDevice", [&] { return cudaGetDevice(&n); }},
      {"cudaGetDeviceProperties", [&] { return cudaGetDeviceProperties(&prop, 0); }},
      {"cudaDeviceGetAttribute",
       [&] { return cudaDeviceGetAttribute(&n, cudaDevAttrWarpSize, 0); }},
      {"cudaMemGetInfo", [&] { return cudaMemGetInfo(&a, &b); }},
      {"cudaDeviceReset", [] { return cudaDeviceReset(); }},
      {"cudaDeviceSetLimit", [] { return cudaDeviceSetLimit(cudaLimitStackSize, 4096); }},
      {"cudaStreamCreate", [&] { return cudaStreamCreate(&s); }},
      {"cudaStreamSynchronize", [] { return cudaStreamSynchronize(nullptr); }},
      {"cudaEventCreate", [&] { return cudaEventCreate(&e); }},
      {"cudaEventRecord", [] { return cudaEventRecord(nullptr); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), cudaErrorNoDevice) << name;
  // The count is the exception to the rule that a failed call leaves its output alone: it returns
  // the error and still stores 0, so a caller that ignores the status sees no devices.
  EXPECT_EQ(cudaGetDeviceCount(&n), cudaErrorNoDevice);
  EXPECT_EQ(n, 0);
  // The two version queries are the calls here that succeed without a device. For the driver, the
  // answer 0 and not the status tells the caller that there is none.
  EXPECT_EQ(cudaDriverGetVersion(&n), cudaSuccess);
  EXPECT_EQ(n, 0);
  // The runtime's own version does not depend on a device, so it is a real number even here.
  EXPECT_EQ(cudaRuntimeGetVersion(&n), cudaSuccess);
  EXPECT_EQ(n, 13000);
}

}  // namespace
