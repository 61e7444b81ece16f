// Launches: the device's limits, the run on the pool, and what a kernel's fault leaves behind.
#include <cstdio>
#include <string>

#include "cancellation.h"
#include "check.h"
#include "device.h"
#include "device_limits.h"
#include "fault.h"
#include "hand_off.h"
#include "kernel_output.h"
#include "memory.h"
#include "pool.h"
#include "shared_memory.h"
#include "streams.h"
#include "trace.h"

namespace cpu_runtime::detail {
namespace {

bool fits(const dim3& d, const dim3& max) {
  return d.x >= 1 && d.y >= 1 && d.z >= 1 && d.x <= max.x && d.y <= max.y && d.z <= max.z;
}

bool valid_configuration(const cudaLaunchConfig_t& c) {
  const uint64_t threads = uint64_t{c.blockDim.x} * c.blockDim.y * c.blockDim.z;
  return fits(c.gridDim, kMaxGrid) && fits(c.blockDim, kMaxBlock) &&
         threads <= kMaxThreadsPerBlock && c.dynamicSmemBytes <= kDynamicSharedBytes;
}

void run_kernel_part(const void* ctx, unsigned part, unsigned parts) {
  const ThreadRange& threads = *static_cast<const ThreadRange*>(ctx);
  const Launch& launch = *threads.launch;
  // Reversed, the parts are taken last first, and each runs its blocks last first.
  const Range r = part_of(launch.blocks, parts, launch.reversed ? parts - 1 - part : part);
  if (r.first != r.last) run_range(threads, r.first, r.last);
}

// A legal grid has up to 2^63 blocks of up to 1024 threads: the count saturates instead of
// wrapping, and a launch that big is all the workers' anyway.
uint64_t thread_count(const Launch& launch) {
  const uint64_t per_block = uint64_t{launch.block.x} * launch.block.y * launch.block.z;
  return launch.blocks > UINT64_MAX / per_block ? UINT64_MAX : launch.blocks * per_block;
}

// What the traced run of a faulted launch has seen so far.
struct FaultTrace final : Tracer {
  explicit FaultTrace(const std::vector<Slack>& s) : slack(s) {}
  bool next(uint3 b, uint3 t) override {
    block = b;
    thread = t;
    return true;
  }
  bool after() override {
    slack_write = changed_byte(slack);
    return slack_write == nullptr;
  }
  uint3 block = {};
  uint3 thread = {};
  const std::vector<Slack>& slack;
  const unsigned char* slack_write = nullptr;  // the first slack byte a thread changed
};

KernelFault slack_fault(const unsigned char* byte) {
  KernelFault f;
  f.address = reinterpret_cast<uintptr_t>(byte);
  f.write = true;
  return f;
}

// An access within reach of the faulting thread's stack counts as past it unless it lies in a
// device allocation's mapping: the system may place one right below a thread's stack.
void not_past_stack_in_device_memory(Device& d, KernelFault* f) {
  if (!f->past_stack) return;
  std::lock_guard<std::mutex> lock(d.state);
  if (in_device_memory(d, reinterpret_cast<const void*>(f->address))) f->past_stack = false;
}

// A vectorised executor loop accesses the elements of several threads of a block at once, and
// its fault may be at any of them rather than at the first faulting thread's own. Less than any
// page, so that no mapping lies between two faults this close: they are in one unmapped region.
constexpr uintptr_t kVectorReach = 4096;

// Whether a fault of the traced run is one that the fast run had: the same signal, and for an
// access the same kind and, in the same block, an address within kVectorReach (any address past
// the thread's own stack, since each thread's stack is elsewhere, and the same place past the
// dynamic shared memory), for an instruction fault the same code. A slack write of the fast run
// without an address is none.
bool same_fault(const KernelFault& traced, const KernelFault& fast) {
  if (traced.signal != fast.signal) return false;
  if (fast.signal == 0) return fast.address != 0 && traced.address == fast.address;
  if (!memory_fault(fast)) return traced.code == fast.code;
  // Each worker's dynamic shared memory is its own, and the second run's is this thread's. It
  // may lie within reach of a worker's stack, so it is told apart first.
  const intptr_t shared = dynamic_shared_guard_offset(fast.address);
  if (shared >= 0) {
    return dynamic_shared_guard_offset(traced.address) == shared && traced.write == fast.write;
  }
  if (traced.past_stack || fast.past_stack) return traced.past_stack && fast.past_stack;
  const uintptr_t apart =
      traced.address > fast.address ? traced.address - fast.address : fast.address - traced.address;
  return traced.block == fast.block && apart < kVectorReach && traced.write == fast.write;
}

// What the fault did, for its report.
std::string what_it_did(Device& d, const KernelFault& f) {
  if (!memory_fault(f)) return instruction_fault(f);
  std::string where;
  if (f.past_stack && dynamic_shared_guard_offset(f.address) < 0) {
    where = "past the end of its thread's stack (the kernel overflowed its stack)";
  } else {
    std::lock_guard<std::mutex> lock(d.state);
    where = describe_address(d, f.address);
  }
  return (f.write ? "write to " : "read of ") + hex(f.address) + ", " + where;
}

// Runs the faulted launch again, alone, on this thread and one kernel thread at a time, to find
// the first thread that faults: the device is dead to the program after a fault, so nothing can
// see the second run. It names that thread only if it faults as the first run did; a kernel
// that changes memory it reads may fault elsewhere, or not at all, the second time. `stopped`
// is the fault that stopped the first run (signal 0 and no address if none did), `slack` its
// first slack write (no address if none). Returns the line that reports the fault.
std::string report_fault(Device& d, Launch& launch, const KernelRun& run, KernelFault stopped,
                         const KernelFault& slack) {
  const std::string head = "cpu runtime: kernel " + std::string(run.name);
  const std::string tail = "; the launch was aborted\n";
  not_past_stack_in_device_memory(d, &stopped);
  const bool signalled = halted(stopped);
  const std::string block =
      signalled ? ", " + block_text(block_coordinates(stopped.block, launch.grid)) : "";
  // Running it again would report the assertion again; a block whose threads could not go on
  // needs no second run to say so.
  if (stopped.signal == SIGABRT) return head + block + ": a thread failed an assertion" + tail;
  if (stopped.stop == Stop::kStuck) {
    return head + block + ": deadlock, " + stop_text(stopped) + tail;
  }
  const std::string timed_out =
      ", as long as CPU_RUNTIME_TIMEOUT lets a thread wait; the launch timed out\n";
  const std::string stopped_thread =
      head + ", " + thread_text(block_coordinates(stopped.block, launch.grid), stopped.thread);
  if (stopped.stop == Stop::kTimeout || (stopped.stop == Stop::kHung && !stopped.loop)) {
    return stopped_thread + ": " + stop_text(stopped) + timed_out;
  }
  if (stopped.stop == Stop::kNoStack) {
    return head + block + ": no memory was left for the stacks of its threads" + tail;
  }
  std::vector<Slack> slack_bytes;
  {
    std::lock_guard<std::mutex> lock(d.state);
    slack_bytes = slack_of(d, run.pointers, run.pointer_count);
  }
  refill(slack_bytes);
  FaultTrace t(slack_bytes);
  KernelFault traced;
  bool clean = false;
  {
    // What kernel code prints came from the first run.
    const QuietKernelOutput quiet;
    clean = trace_run(t, run, launch, 0, launch.blocks, &traced);
  }
  if (stopped.stop == Stop::kHung) {
    // A block of the loop: the second run names the thread that hangs there the same way.
    if (traced.stop == Stop::kHung && traced.block == stopped.block) {
      return head + ", " + thread_text(t.block, t.thread) + ": " + stop_text(stopped) + timed_out;
    }
    return head + block + ": a thread " + stop_text(stopped) +
           ", as long as CPU_RUNTIME_TIMEOUT lets a thread wait; which one could not be identified "
           "because the kernel changed memory it reads before; the launch timed out\n";
  }
  if (clean || traced.stop == Stop::kSlack) traced = slack_fault(t.slack_write);
  not_past_stack_in_device_memory(d, &traced);
  if (same_fault(traced, stopped) || same_fault(traced, slack)) {
    return head + ", " + thread_text(t.block, t.thread) + ": " + what_it_did(d, traced) + tail;
  }
  const char* why = traced.stop == Stop::kWaitsForLater
                        ? "a block waits for later blocks, which a run of one thread at a time "
                          "cannot run beside it"
                        : "the kernel changed memory it reads before the fault";
  return head + block + ": " + what_it_did(d, signalled ? stopped : slack) +
         "; its thread could not be identified because " + why + tail;
}

}  // namespace

void run_on_pool(Launch& launch, const KernelRun& run, KernelFault* fault) {
  LaunchRun on_pool = {run.fast, fault};
  ThreadRange threads = threads_of(run, launch, false);
  threads.run = &on_pool;
  run_split(thread_count(launch), launch.blocks, kKernelThreads, run_kernel_part, &threads);
  wait_for_handed_on(on_pool);
}

cudaError_t submit(const cudaLaunchConfig_t* config, const KernelRun& run) {
  Device& d = device();
  // In turn with the work of every other host thread.
  std::lock_guard<FifoLock> stream(d.stream);
  {
    std::lock_guard<std::mutex> lock(d.state);
    if (const cudaError_t s = enter(d, Call::kLaunch); s != cudaSuccess) return record(s);
    if (config == nullptr || config->numAttrs != 0) return record(cudaErrorInvalidValue);
    if (const cudaError_t s = stream_status(config->stream); s != cudaSuccess) return record(s);
    if (!valid_configuration(*config)) return record(cudaErrorInvalidConfiguration);
    // A kernel launched behind an unsurfaced fault never runs, as on a device that has faulted.
    if (d.pending != cudaSuccess) return cudaSuccess;
    if (const cudaError_t fault = enter(d, Call::kKernel); fault != cudaSuccess) {
      d.pending = fault;
      return cudaSuccess;
    }
  }
  Launch launch;
  launch.grid = config->gridDim;
  launch.block = config->blockDim;
  launch.dynamic_shared_bytes = config->dynamicSmemBytes;
  launch.blocks = uint64_t{launch.grid.x} * launch.grid.y * launch.grid.z;
  launch.flat = launch.block.y == 1 && launch.block.z == 1 &&
                uint64_t{launch.grid.x} * launch.block.x <= INT32_MAX;
  const FaultSignalsDeliverable deliverable;
  KernelFault stopped;
  if (launches_checked()) {
    run_checked(d, launch, run, &stopped);
  } else {
    run_on_pool(launch, run, &stopped);
  }
  KernelFault slack;
  {
    // A write past an allocation's end that stayed short of its guard page.
    std::lock_guard<std::mutex> lock(d.state);
    slack = slack_fault(slack_write(d, run.pointers, run.pointer_count));
  }
  if (!halted(stopped) && slack.address == 0) return cudaSuccess;
  // What a GPU would do: the kernel stops, and the next call that waits for the device says so.
  const NoCancellation until_reported;
  launch.faulted.store(true);
  const std::string report = report_fault(d, launch, run, stopped, slack);
  std::fputs(report.c_str(), stderr);
  std::lock_guard<std::mutex> lock(d.state);
  d.pending = fault_status(halted(stopped) ? stopped : slack);
  return cudaSuccess;
}

}  // namespace cpu_runtime::detail
