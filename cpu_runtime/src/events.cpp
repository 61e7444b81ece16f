// Events. A record takes its time when its turn on the stream comes, after the work submitted
// before it, which is done by then: the time between two records is the time the work between
// them took. A recorded event is complete at once, so nothing waits on one.
#include <chrono>

#include "streams.h"

using namespace cpu_runtime::detail;

namespace {

constexpr unsigned kEventFlags =
    cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;

Event* find_event(Device& d, cudaEvent_t event) {
  const auto it = d.events.find(reinterpret_cast<uintptr_t>(event));
  return it == d.events.end() ? nullptr : &it->second;
}

// Runs `use` on the event once the device is usable (`waits`: after surfacing a pending fault)
// and the handle is a live event's; its status is the call's.
template <typename F>
cudaError_t with_event(cudaEvent_t event, bool waits, F use) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = usable(d, waits); s != cudaSuccess) return record(s);
  Event* e = find_event(d, event);
  return record(e == nullptr ? cudaErrorInvalidResourceHandle : use(d, *e));
}

}  // namespace

cudaError_t cudaEventCreate(cudaEvent_t* event) {
  return cudaEventCreateWithFlags(event, cudaEventDefault);
}

// An interprocess event must not be timed, as the real runtime requires; this back end has no
// other process to share one with.
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = usable(d, false); s != cudaSuccess) return record(s);
  if (event == nullptr || (flags & ~kEventFlags) != 0) return record(cudaErrorInvalidValue);
  if ((flags & cudaEventInterprocess) != 0) {
    return record((flags & cudaEventDisableTiming) == 0 ? cudaErrorInvalidValue
                                                        : cudaErrorNotSupported);
  }
  const uintptr_t handle = new_handle(d);
  d.events[handle] = Event{flags, false, {}};
  *event = reinterpret_cast<cudaEvent_t>(handle);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  return cudaEventRecordWithFlags(event, stream, cudaEventRecordDefault);
}

cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
  Device& d = device();
  // In turn with the work of every host thread, after what was submitted before it.
  std::lock_guard<FifoLock> turn(d.stream);
  return with_event(event, false, [&](Device&, Event& e) {
    if ((flags & ~unsigned{cudaEventRecordExternal}) != 0) return cudaErrorInvalidValue;
    if (const cudaError_t s = stream_status(stream); s != cudaSuccess) return s;
    e.recorded = true;
    e.when = std::chrono::steady_clock::now();
    return cudaSuccess;
  });
}

// Complete once recorded, and one never recorded counts as complete; a kernel's fault is
// reported here as by the calls that wait.
cudaError_t cudaEventQuery(cudaEvent_t event) {
  return with_event(event, true, [](Device&, Event&) { return cudaSuccess; });
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) { return cudaEventQuery(event); }

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  return with_event(start, false, [&](Device& d, Event& first) {
    const Event* last = find_event(d, end);
    if (last == nullptr) return cudaErrorInvalidResourceHandle;
    if (ms == nullptr) return cudaErrorInvalidValue;
    const unsigned untimed = (first.flags | last->flags) & cudaEventDisableTiming;
    if (untimed != 0 || !first.recorded || !last->recorded) return cudaErrorInvalidResourceHandle;
    *ms = std::chrono::duration<float, std::milli>(last->when - first.when).count();
    return cudaSuccess;
  });
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  return with_event(event, false, [&](Device& d, Event&) {
    d.events.erase(reinterpret_cast<uintptr_t>(event));
    return cudaSuccess;
  });
}

// What the event stands for is done already, so the stream has nothing to wait for.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  return with_event(event, false, [&](Device&, Event&) {
    if ((flags & ~unsigned{cudaEventWaitExternal}) != 0) return cudaErrorInvalidValue;
    return stream_status(stream);
  });
}
