// Device selection, synchronisation, the last error and the texts of the statuses.
#include <cuda_runtime.h>

#include "device.h"

using namespace cpu_runtime::detail;

cudaError_t cudaSetDevice(int device_number) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = enter(d, Call::kSetDevice); s != cudaSuccess) return record(s);
  return record(device_number == 0 ? cudaSuccess : cudaErrorInvalidDevice);
}

cudaError_t cudaDeviceSynchronize() {
  Device& d = device();
  // Waits for every launch in flight, from any host thread.
  std::lock_guard<FifoLock> stream(d.stream);
  std::lock_guard<std::mutex> lock(d.state);
  if (settings().fail.no_device) return record(cudaErrorNoDevice);
  surface_pending(d);
  return record(d.sticky);
}

cudaError_t cudaPeekAtLastError() {
  if (settings().fail.no_device) return cudaErrorNoDevice;
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  return d.sticky != cudaSuccess ? d.sticky : last_error(false);
}

cudaError_t cudaGetLastError() {
  const cudaError_t status = cudaPeekAtLastError();
  last_error(true);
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
      return "the stream or event handle is invalid";
    case cudaErrorIllegalAddress:
      return "a kernel accessed memory outside its allocations";
    case cudaErrorAssert:
      return "an assertion in a kernel failed";
    case cudaErrorIllegalInstruction:
      return "a kernel executed an illegal instruction";
    case cudaErrorLaunchFailure:
      return "a kernel failed while it ran";
    case cudaErrorInitializationError:
      return "the runtime could not be initialised";
    case cudaErrorInvalidPitchValue:
      return "a pitch is invalid";
    case cudaErrorInvalidSymbol:
      return "the symbol is not a device or constant variable";
    case cudaErrorInvalidHostPointer:
      return "the host pointer is invalid";
    case cudaErrorInvalidDevicePointer:
      return "the device pointer is invalid";
    case cudaErrorInvalidDeviceFunction:
      return "the function is not a kernel";
    case cudaErrorUnsupportedLimit:
      return "that limit is not supported";
    case cudaErrorIllegalState:
      return "the call is not allowed in this state";
    case cudaErrorNotReady:
      return "the work is not yet complete";
    case cudaErrorLaunchOutOfResources:
      return "the launch needs more resources than the device has";
    case cudaErrorLaunchTimeout:
      return "a kernel ran past the time limit";
    case cudaErrorHostMemoryAlreadyRegistered:
      return "the host memory is already registered";
    case cudaErrorHostMemoryNotRegistered:
      return "the host memory is not registered";
    case cudaErrorCooperativeLaunchTooLarge:
      return "the cooperative launch has more blocks than can run at once";
    case cudaErrorNotPermitted:
      return "the operation is not permitted";
    case cudaErrorNotSupported:
      return "the operation is not supported by the cpu back end";
    case cudaErrorUnknown:
      return "an unknown error occurred";
  }
  return "unknown status code";
}
