#include "device.h"

#include <pthread.h>

#include <new>

#include "cancellation.h"
#include "findings.h"
#include "hand_off.h"
#include "pool.h"
#include "symbols.h"
#include "watchdog.h"

namespace cpu_runtime::detail {
namespace {

thread_local cudaError_t last_status = cudaSuccess;
// How many times the calling thread holds the stream lock (there is one FifoLock, the device's).
thread_local unsigned stream_held = 0;
thread_local bool running_host_function = false;

MadeOnce<Device> the_device;

// fork() copies the one thread that calls it. Holding the locks across it means the child's copy
// of the device and of the settings is never caught half-made or half-changed, and the child,
// whose only thread is the one that took them, may release them. The device's making reads the
// settings: its lock comes first.
void before_fork() {
  the_device.lock();
  settings_once().lock();
  if (Device* d = the_device.made()) {
    d->stream.before_fork();
    d->state.lock();
  }
  end_watchdog_before_fork();
}

void after_fork_in_parent() {
  if (Device* d = the_device.made()) {
    d->state.unlock();
    d->stream.after_fork_in_parent();
  }
  settings_once().unlock();
  the_device.unlock();
}

void after_fork_in_child() {
  if (Device* d = the_device.made()) {
    d->state.unlock();
    d->stream.after_fork_in_child();
    forget_workers_after_fork();
    forget_hand_off_threads_after_fork();
  }
  settings_once().unlock();
  the_device.unlock();
}

// From the start, so that a fork while another thread makes the device waits for it.
const int fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

Device* make_device() {
  settings();
  Device* d = new Device;
  map_symbols(*d);
  if (settings().check.any()) end_with_findings_status();
  return d;
}

}  // namespace

void FifoLock::lock() {
  if (stream_held++ > 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t mine = next_++;
  if (serving_ == mine) return;
  const NoCancellation waiting;
  turn_.wait(lock, [&] { return serving_ == mine; });
}

void FifoLock::unlock() {
  if (--stream_held > 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++serving_;
    if (serving_ == next_) return;  // nobody waits
  }
  turn_.notify_all();
}

void FifoLock::before_fork() {
  lock();
  mutex_.lock();
}

void FifoLock::after_fork_in_parent() {
  mutex_.unlock();
  unlock();
}

void FifoLock::after_fork_in_child() {
  // The parent's other threads, and any wait they were in, are not in the child.
  new (&turn_) std::condition_variable;
  next_ = serving_ + 1;
  mutex_.unlock();
  unlock();
}

Device& device() { return the_device.get(make_device); }

cudaError_t record(cudaError_t status) {
  if (status != cudaSuccess) last_status = status;
  return status;
}

cudaError_t last_error(bool clear) {
  const cudaError_t status = last_status;
  if (clear) last_status = cudaSuccess;
  return status;
}

void surface_pending(Device& d) {
  if (d.pending != cudaSuccess) {
    d.sticky = d.pending;
    d.pending = cudaSuccess;
  }
}

bool in_host_function() { return running_host_function; }

HostFunctionScope::HostFunctionScope() : last_error_(last_status) { running_host_function = true; }

HostFunctionScope::~HostFunctionScope() {
  running_host_function = false;
  last_status = last_error_;
}

cudaError_t usable(Device& d, bool waits) {
  if (settings().fail.no_device) return cudaErrorNoDevice;
  if (running_host_function) return cudaErrorNotPermitted;
  if (waits) surface_pending(d);
  return d.sticky;
}

namespace {

cudaError_t enter(Device& d, Call call, bool waits) {
  const FailRules& rules = settings().fail;
  const size_t c = static_cast<size_t>(call);
  const uint64_t number = ++d.calls[c];
  if (const cudaError_t s = usable(d, waits); s != cudaSuccess) return s;
  for (uint64_t k : rules.nth[c]) {
    if (k == number) return injectable(call).status;
  }
  return cudaSuccess;
}

}  // namespace

cudaError_t enter(Device& d, Call call) { return enter(d, call, false); }

cudaError_t enter_uncounted(Device& d) {
  if (settings().fail.no_device) return cudaErrorNoDevice;
  return d.sticky;
}

cudaError_t enter_waiting(Device& d, Call call) { return enter(d, call, true); }

}  // namespace cpu_runtime::detail
