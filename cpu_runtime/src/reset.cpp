// cudaDeviceReset: the device as the process first found it. It waits for the work in flight
// from every host thread, then frees every allocation, stream and event, forgets a kernel's
// fault and the settings the program made. The calls that fault injection counts go on
// counting, and the workers stay. Another host thread that goes on using what was freed gets
// the statuses of a handle or a pointer that was never handed out, as on a GPU; a child made by
// fork resets its own copy of the device.
#include "device.h"
#include "memory.h"

using namespace cpu_runtime::detail;

cudaError_t cudaDeviceReset() {
  Device& d = device();
  std::lock_guard<FifoLock> turn(d.stream);
  std::lock_guard<std::mutex> lock(d.state);
  if (settings().fail.no_device) return record(cudaErrorNoDevice);
  if (in_host_function()) return record(cudaErrorNotPermitted);
  release_every_allocation(d);
  d.streams.clear();
  d.events.clear();
  d.pending = cudaSuccess;
  d.sticky = cudaSuccess;
  d.settings = DeviceSettings{};
  // The calling thread's last error belonged to the device it had.
  last_error(true);
  return cudaSuccess;
}
