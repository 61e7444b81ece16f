// Device selection, synchronisation, the last error and the texts of the statuses.
#include <cuda_runtime.h>

#include "device.h"

using namespace cpu_runtime::detail;

// Takes only `state`, not the stream, so it does not wait for a running launch and leaves a
// pending fault pending.
cudaError_t cudaSetDevice(int device_number) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  // The call is counted and the device's own status comes first, so a wrong number still uses up a
  // count, and after a sticky fault cudaSetDevice(1) returns that fault rather than
  // cudaErrorInvalidDevice.
  if (const cudaError_t s = enter(d, Call::kSetDevice); s != cudaSuccess) return record(s);
  return record(device_number == 0 ? cudaSuccess : cudaErrorInvalidDevice);
}

cudaError_t cudaDeviceSynchronize() {
  Device& d = device();
  // Waits for every launch in flight, from any host thread.
  std::lock_guard<FifoLock> stream(d.stream);
  // Taken second, as in cudaEventRecordWithFlags: with the two orders mixed, two threads could
  // each hold the lock the other wants.
  std::lock_guard<std::mutex> lock(d.state);
  // Passing true turns a pending fault sticky, so the first synchronize after a faulting kernel is
  // already the one that returns it. Fault injection does not count this call.
  return record(usable(d, true));
}

// Returns its status without record(), so looking changes no thread's last error. A fault that is
// still pending does not show here.
cudaError_t cudaPeekAtLastError() {
  if (settings().fail.no_device) return cudaErrorNoDevice;
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  // A sticky fault belongs to the device and hides the calling thread's own last error, whichever
  // thread launched the kernel.
  return d.sticky != cudaSuccess ? d.sticky : last_error(false);
}

// Clears only the thread's own error: after cudaErrorInvalidValue a second call gives cudaSuccess,
// but a sticky cudaErrorAssert comes back every time.
cudaError_t cudaGetLastError() {
  const cudaError_t status = cudaPeekAtLastError();
  // Must follow the peek, which would otherwise find the error already gone.
  last_error(true);
  return status;
}

namespace {

// Each status with its enum name and its text (the texts are our own words).
struct StatusText {
  cudaError_t status;
  const char* name;
  const char* text;
};

// `#status` spells the enumerator as written, so name and value cannot drift apart.
#define STATUS(status, text) \
  { status, #status, text }
constexpr StatusText kStatuses[] = {
    STATUS(cudaSuccess, "no error"),
    STATUS(cudaErrorInvalidValue,
           "an argument is invalid or names memory outside any live device allocation"),
    STATUS(cudaErrorMemoryAllocation, "the device could not allocate the requested memory"),
    STATUS(cudaErrorInvalidConfiguration,
           "the launch configuration is outside the device's limits"),
    STATUS(cudaErrorInvalidMemcpyDirection, "the copy kind is not one of the known kinds"),
    STATUS(cudaErrorNoDevice, "no usable GPU device was found"),
    STATUS(cudaErrorInvalidDevice, "there is no device with that number"),
    STATUS(cudaErrorInvalidResourceHandle, "the stream or event handle is invalid"),
    STATUS(cudaErrorIllegalAddress, "a kernel accessed memory outside its allocations"),
    STATUS(cudaErrorAssert, "an assertion in a kernel failed"),
    STATUS(cudaErrorIllegalInstruction, "a kernel executed an illegal instruction"),
    STATUS(cudaErrorLaunchFailure, "a kernel failed while it ran"),
    STATUS(cudaErrorInitializationError, "the runtime could not be initialised"),
    STATUS(cudaErrorInvalidPitchValue, "a pitch is invalid"),
    STATUS(cudaErrorInvalidSymbol, "the symbol is not a device or constant variable"),
    STATUS(cudaErrorInvalidHostPointer, "the host pointer is invalid"),
    STATUS(cudaErrorInvalidDevicePointer, "the device pointer is invalid"),
    STATUS(cudaErrorInvalidDeviceFunction, "the function is not a kernel"),
    STATUS(cudaErrorUnsupportedLimit, "that limit is not supported"),
    STATUS(cudaErrorIllegalState, "the call is not allowed in this state"),
    STATUS(cudaErrorNotReady, "the work is not yet complete"),
    STATUS(cudaErrorLaunchOutOfResources, "the launch needs more resources than the device has"),
    STATUS(cudaErrorLaunchTimeout, "a kernel ran past the time limit"),
    STATUS(cudaErrorHostMemoryAlreadyRegistered, "the host memory is already registered"),
    STATUS(cudaErrorHostMemoryNotRegistered, "the host memory is not registered"),
    STATUS(cudaErrorCooperativeLaunchTooLarge,
           "the cooperative launch has more blocks than can run at once"),
    STATUS(cudaErrorNotPermitted, "the operation is not permitted"),
    STATUS(cudaErrorNotSupported, "the operation is not supported by the cpu back end"),
    STATUS(cudaErrorUnknown, "an unknown error occurred"),
};
#undef STATUS

// Null means the value has no row in the table; both callers below turn that into a fixed text.
const StatusText* find_status(cudaError_t error) {
  for (const StatusText& s : kStatuses) {
    if (s.status == error) return &s;
  }
  return nullptr;
}

}  // namespace

// Never returns null, and the string is a literal that the caller must not free.
const char* cudaGetErrorName(cudaError_t error) {
  const StatusText* s = find_status(error);
  return s != nullptr ? s->name : "unknown status code";
}

const char* cudaGetErrorString(cudaError_t error) {
  const StatusText* s = find_status(error);
  return s != nullptr ? s->text : "unknown status code";
}
