// Streams. Work runs when it is submitted, one piece at a time in the order of the default
// stream's lock, whatever stream it names; that order keeps every stream's, and every legal
// schedule of a GPU allows it (one where no two streams overlap). What is left for a stream is
// its handle, its flags, and the host functions that run in its order.
#include "streams.h"

#include "cancellation.h"

using namespace cpu_runtime::detail;

namespace cpu_runtime::detail {
namespace {

bool special(cudaStream_t stream) {
  return stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread;
}

const Stream* find_stream(const Device& d, cudaStream_t stream) {
  const auto it = d.streams.find(reinterpret_cast<uintptr_t>(stream));
  return it == d.streams.end() ? nullptr : &it->second;
}

// The special streams' flags and priority; a created stream's are its own.
constexpr Stream kDefaultStream = {cudaStreamDefault, 0};

// Runs a host function in the stream's order: once the work before it is done and before any
// submitted after it, on the calling thread, holding the stream's turn. `run(status)` gets the
// pending fault, if any; a host function without a status (`with_status` false) does not run
// behind one, as a kernel does not. The function may not call the runtime, which refuses, and
// cannot be cancelled while it runs, so that the turn is always given back.
template <typename F>
cudaError_t run_host_work(cudaStream_t stream, bool arguments_valid, bool with_status, F run) {
  Device& d = device();
  std::lock_guard<FifoLock> turn(d.stream);
  cudaError_t pending;
  {
    std::lock_guard<std::mutex> lock(d.state);
    if (const cudaError_t s = usable(d, false); s != cudaSuccess) return record(s);
    if (!arguments_valid) return record(cudaErrorInvalidValue);
    if (const cudaError_t s = stream_status(stream); s != cudaSuccess) return record(s);
    pending = d.pending;
  }
  if (pending != cudaSuccess && !with_status) return cudaSuccess;
  const NoCancellation held;
  const HostFunctionScope scope;
  run(pending);
  return cudaSuccess;
}

}  // namespace

cudaError_t stream_status(cudaStream_t stream) {
  return special(stream) || find_stream(device(), stream) != nullptr
             ? cudaSuccess
             : cudaErrorInvalidResourceHandle;
}

uintptr_t new_handle(Device& d) {
  // Multiples of 16 from 16: never null, cudaStreamLegacy or cudaStreamPerThread.
  d.last_handle += 16;
  return d.last_handle;
}

}  // namespace cpu_runtime::detail

cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
  return cudaStreamCreateWithFlags(pStream, cudaStreamDefault);
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
  return cudaStreamCreateWithPriority(pStream, flags, 0);
}

// The device has one priority, 0: any other is clamped to it, as the real runtime clamps.
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* pStream, unsigned int flags, int) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = usable(d, false); s != cudaSuccess) return record(s);
  if (pStream == nullptr || (flags & ~unsigned{cudaStreamNonBlocking}) != 0) {
    return record(cudaErrorInvalidValue);
  }
  const uintptr_t handle = new_handle(d);
  d.streams[handle] = Stream{flags, 0};
  *pStream = reinterpret_cast<cudaStream_t>(handle);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = usable(d, false); s != cudaSuccess) return record(s);
  if (leastPriority != nullptr) *leastPriority = 0;
  if (greatestPriority != nullptr) *greatestPriority = 0;
  return cudaSuccess;
}

// Its work is done already: the real runtime would let it finish and then free the stream.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = usable(d, false); s != cudaSuccess) return record(s);
  if (d.streams.erase(reinterpret_cast<uintptr_t>(stream)) == 0) {
    return record(cudaErrorInvalidResourceHandle);
  }
  return cudaSuccess;
}

// Waits for the work in flight from every host thread, as a wait on the default stream does:
// work on a stream that another thread submits meanwhile may run on either side of it.
cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  Device& d = device();
  std::lock_guard<FifoLock> turn(d.stream);
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = usable(d, true); s != cudaSuccess) return record(s);
  return record(stream_status(stream));
}

// Work is done by the time the call that submitted it returns, so a stream is never busy; a
// kernel's fault is reported here as by the calls that wait.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = usable(d, true); s != cudaSuccess) return record(s);
  return record(stream_status(stream));
}

namespace {

// The stream's flags or its priority, as `field` picks, into the answer.
template <typename T, typename Field>
cudaError_t stream_property(cudaStream_t stream, T* answer, Field field) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = usable(d, false); s != cudaSuccess) return record(s);
  if (answer == nullptr) return record(cudaErrorInvalidValue);
  const Stream* found = special(stream) ? &kDefaultStream : find_stream(d, stream);
  if (found == nullptr) return record(cudaErrorInvalidResourceHandle);
  *answer = field(*found);
  return cudaSuccess;
}

}  // namespace

cudaError_t cudaStreamGetFlags(cudaStream_t hStream, unsigned int* flags) {
  return stream_property(hStream, flags, [](const Stream& s) { return s.flags; });
}

cudaError_t cudaStreamGetPriority(cudaStream_t hStream, int* priority) {
  return stream_property(hStream, priority, [](const Stream& s) { return s.priority; });
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  return run_host_work(stream, fn != nullptr, false, [&](cudaError_t) { fn(userData); });
}

cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback,
                                  void* userData, unsigned int flags) {
  return run_host_work(stream, callback != nullptr && flags == 0, true,
                       [&](cudaError_t status) { callback(stream, status, userData); });
}
