// The one device: its memory map, its fault state, the call counts that fault injection goes by,
// and the default stream that puts the work of every host thread in one order.
#pragma once

#include <cuda_runtime.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "settings.h"

namespace cpu_runtime::detail {

// What kind of memory an entry of the device's memory map is. The runtime's own allocations
// (device, pinned host and managed memory) each lie in a mapping of their own, which ends with a
// guard page; registered host memory and __device__/__constant__ variables are the program's
// memory, with nothing around them.
enum class MemoryKind { kDevice, kHost, kManaged, kRegistered, kSymbol };

struct Symbol;  // symbols.h

// A piece of memory that kernels may use.
struct Allocation {
  void* mapping;
  size_t mapping_size;
  size_t size;  // the bytes asked for; the rest up to the guard page is slack
  // Under the uninitialized check: one byte for each of the allocation's, nonzero once written.
  unsigned char* written;
  MemoryKind kind = MemoryKind::kDevice;
  const Symbol* symbol = nullptr;  // for kSymbol: its name and first contents
  // Memory that nothing may write: a const variable, which may lie in read-only memory, or host
  // memory registered read-only.
  bool read_only = false;
  // Whether it was asked to lie on huge pages, where the checking mode protects it cheaply.
  bool huge_pages = false;
};

// A lock taken in the order it was asked for, as work queues on a stream: a thread that
// launches in a loop cannot keep another thread's copy waiting for ever. Waiting for the turn is
// not a cancellation point. A thread that holds it may take it again (a host function that the
// stream runs calls the runtime, which refuses the call), and releases it at the last unlock.
class FifoLock {
 public:
  void lock();
  void unlock();
  // fork() copies only the thread that calls it: around it the lock is held, and its own
  // mutex too, so the child gets it whole; the child forgets the turns of the parent's other
  // threads, which it does not have.
  void before_fork();
  void after_fork_in_parent();
  void after_fork_in_child();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;     // the turn the next caller gets
  uint64_t serving_ = 0;  // the turn that holds the lock
};

// A stream that cudaStreamCreate made.
struct Stream {
  unsigned flags;
  int priority;
};

// An event that cudaEventCreate made, and its last record.
struct Event {
  unsigned flags;
  bool recorded = false;
  std::chrono::steady_clock::time_point when;
};

// What the program may set on the device, with no effect on how it runs; a reset puts it back.
struct DeviceSettings {
  size_t stack_size = 1024;
  size_t printf_fifo_size = size_t{1} << 20;
  size_t malloc_heap_size = size_t{8} << 20;
  cudaFuncCache cache_config = cudaFuncCachePreferNone;
  unsigned flags = cudaDeviceScheduleAuto;
};

struct Device {
  // The default stream. Held while a launch or a copy runs and by every call that waits for the
  // device, so work from all host threads runs one piece at a time, in the order it was
  // submitted, and a call that waits sees all of it done.
  FifoLock stream;
  // Guards what follows. Taken after `stream` when both are held.
  std::mutex state;
  std::map<uintptr_t, Allocation> allocations;  // every kind of memory, by start address
  uint64_t calls[static_cast<size_t>(Call::kCount)] = {};
  // A kernel's fault, in two steps as on a GPU. It is pending from the launch until a call that
  // waits for the device (a copy, a free, a synchronize) surfaces it; from then on it is sticky,
  // and that call and every call after it return it. A kernel launched while one is pending
  // does not run.
  cudaError_t pending = cudaSuccess;
  cudaError_t sticky = cudaSuccess;
  // The live streams and events, by handle. Handles are numbers that are never reused, so a
  // destroyed one stays invalid; the runtime never reads memory through a handle.
  std::map<uintptr_t, Stream> streams;
  std::map<uintptr_t, Event> events;
  uintptr_t last_handle = 0;
  DeviceSettings settings;
};

// Never destroyed: calls made while the process exits find it intact. A child made by fork gets
// a device of its own, a copy of the parent's memory at the fork.
Device& device();

// Sets the calling host thread's last error to `status` unless it is success; returns it.
cudaError_t record(cudaError_t status);

// The calling host thread's last error; `clear` resets it to success.
cudaError_t last_error(bool clear);

// The status every call but the last-error ones returns before doing anything: no device, a call
// from a host function that a stream runs (which may not call the runtime), or, once `waits`
// has surfaced a pending fault, a sticky one. With `state` held.
cudaError_t usable(Device& d, bool waits);

// Counts the call, then gives the status it must return before doing any work: no device, a
// sticky fault, or an injected failure. With `state` held.
cudaError_t enter(Device& d, Call call);
// The same for a call that waits for the device, which surfaces a pending fault first.
cudaError_t enter_waiting(Device& d, Call call);
// The same for a call that fault injection does not count.
cudaError_t enter_uncounted(Device& d);

// Whether the calling host thread is running a host function of a stream.
bool in_host_function();

// While it lives, the calling thread runs a stream's host function: the runtime refuses its calls
// with cudaErrorNotPermitted, and its last error is as before once the function returns.
class HostFunctionScope {
 public:
  HostFunctionScope();
  ~HostFunctionScope();
  HostFunctionScope(const HostFunctionScope&) = delete;
  HostFunctionScope& operator=(const HostFunctionScope&) = delete;

 private:
  cudaError_t last_error_;
};

// Makes a pending fault sticky: what a call that waits for the device does. With `state` held.
void surface_pending(Device& d);

}  // namespace cpu_runtime::detail
