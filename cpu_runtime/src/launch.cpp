// Launches: the device's limits, the run on the pool, and what a kernel's fault leaves behind.
#include <pthread.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "device.h"
#include "fault.h"
#include "fiber.h"
#include "memory.h"
#include "pool.h"

namespace cpu_runtime::detail {
namespace {

// Device limits of the kind of GPU the programs were written for.
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr dim3 kMaxBlock{1024, 1024, 64};
constexpr dim3 kMaxGrid{2147483647u, 65535, 65535};

// Kernel threads that make a launch's work worth waking one more worker for. A worker costs its
// waker about 13 us and starts 20 to 80 us later (more when its processor is busy), and the
// blend spends about 50 us on this many pixels on one processor; the display-loop benchmark
// found fewer or more workers for the blending program's 512 x 512 launches no faster. A
// launch of no more runs on the caller alone.
constexpr uint64_t kThreadsPerWorker = 1 << 15;
// Kernel threads of one part, which the caller and the woken workers claim one at a time.
constexpr uint64_t kThreadsPerPart = 1 << 14;

bool fits(const dim3& d, const dim3& max) {
  return d.x >= 1 && d.y >= 1 && d.z >= 1 && d.x <= max.x && d.y <= max.y && d.z <= max.z;
}

bool valid_configuration(const cudaLaunchConfig_t& c) {
  const uint64_t threads = uint64_t{c.blockDim.x} * c.blockDim.y * c.blockDim.z;
  return fits(c.gridDim, kMaxGrid) && fits(c.blockDim, kMaxBlock) &&
         threads <= kMaxThreadsPerBlock && c.dynamicSmemBytes <= kDynamicSharedBytes;
}

struct KernelJob {
  Launch* launch;
  BlockRange range;
  ThreadRange threads;
};

void run_kernel_part(const void* ctx, unsigned part, unsigned parts) {
  const KernelJob& job = *static_cast<const KernelJob*>(ctx);
  const Range r = part_of(job.launch->blocks, parts, part);
  if (r.first == r.last) return;
  if (!run_catching_faults(job.range, job.threads, r.first, r.last)) {
    job.launch->faulted.store(true, std::memory_order_relaxed);
  }
}

uint64_t at_most(uint64_t n, uint64_t limit) { return n < limit ? n : limit; }

void run_on_pool(Launch& launch, const KernelRun& run) {
  const uint64_t threads = launch.blocks * launch.block.x * launch.block.y * launch.block.z;
  const KernelJob job = {&launch, run.fast, {run.thread, run.args, &launch, false}};
  const uint64_t helpers = (threads - 1) / kThreadsPerWorker;
  if (helpers == 0) {
    run_parts(1, 0, run_kernel_part, &job);
    return;
  }
  const unsigned available = participants();
  const uint64_t parts =
      at_most(at_most((threads + kThreadsPerPart - 1) / kThreadsPerPart, launch.blocks),
              kPartsPerParticipant * available);
  run_parts(static_cast<unsigned>(parts),
            static_cast<unsigned>(at_most(at_most(helpers, available - 1), parts - 1)),
            run_kernel_part, &job);
}

// What the traced run of a faulted launch has seen so far, on the thread that runs it.
struct Trace {
  uint3 block;
  uint3 thread;
  const std::vector<Slack>* slack;
  const unsigned char* slack_write;  // the first slack byte a thread changed
};
thread_local Trace* trace = nullptr;

std::string coordinates(const char* what, const uint3& c) {
  return std::string(what) + " (" + std::to_string(c.x) + ", " + std::to_string(c.y) + ", " +
         std::to_string(c.z) + ")";
}

std::string hex(uintptr_t a) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, a);
  return text;
}

// Whether `address` lies just below the calling thread's stack, where a frame too large for it
// lands.
bool past_own_stack(uintptr_t address) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* low = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  const uintptr_t bottom = reinterpret_cast<uintptr_t>(low);
  constexpr uintptr_t kReach = uintptr_t{64} << 20;
  return known && address < bottom + 4096 && bottom - address < kReach;
}

// The report of a fault and the status that the next call waiting for the device returns.
struct FaultReport {
  std::string line;
  cudaError_t status;
};

// Runs the faulted launch again, alone, on this thread and one kernel thread at a time, to find
// the first thread that faults: the device is dead to the program after a fault, so nothing can
// see the second run.
FaultReport locate_fault(Device& d, Launch& launch, const KernelRun& run) {
  std::vector<Slack> slack;
  {
    std::lock_guard<std::mutex> lock(d.state);
    slack = slack_of(d, run.pointers, run.pointer_count);
  }
  refill(slack);
  Trace t = {{}, {}, &slack, nullptr};
  trace = &t;
  MemoryFault fault;
  const ThreadRange threads = {run.thread, run.args, &launch, true};
  const bool clean = run_catching_faults(run.traced, threads, 0, launch.blocks, &fault);
  trace = nullptr;
  const std::string head = "cpu runtime: kernel " + std::string(run.name);
  const std::string tail = "; the launch was aborted\n";
  if (clean && t.slack_write == nullptr) {
    return {head +
                " accessed memory outside its device allocations, and did not when it was run "
                "again to find the thread" +
                tail,
            cudaErrorIllegalAddress};
  }
  if (!clean && fault.kind == FaultKind::kStuck) {
    return {head + ", " + coordinates("block", t.block) +
                ": deadlock, none of its threads can go on (" + std::to_string(fault.at_barrier) +
                " waiting at a barrier, " + std::to_string(fault.in_warp) + " in warp functions)" +
                tail,
            cudaErrorLaunchFailure};
  }
  if (!clean && fault.kind == FaultKind::kNoStack) {
    return {head + ", " + coordinates("block", t.block) +
                ": no memory was left for the stacks of its threads" + tail,
            cudaErrorLaunchFailure};
  }
  std::string where;
  const bool slack_write = clean || fault.kind == FaultKind::kSlack;
  if (slack_write) {
    fault = {reinterpret_cast<uintptr_t>(t.slack_write), true};
  }
  if (!slack_write && (past_own_stack(fault.address) || in_fiber_guard(fault.address))) {
    where = "past the end of its thread's stack (the kernel overflowed its stack)";
  } else {
    std::lock_guard<std::mutex> lock(d.state);
    where = describe_address(d, fault.address);
  }
  return {head + ", " + coordinates("block", t.block) + " " + coordinates("thread", t.thread) +
              ": " + (fault.write ? "write to " : "read of ") + hex(fault.address) + ", " + where +
              tail,
          cudaErrorIllegalAddress};
}

}  // namespace

void trace_thread(uint3 block, uint3 thread) {
  trace->block = block;
  trace->thread = thread;
  // The handler reads these after a fault.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool traced_thread_clean() {
  trace->slack_write = changed_byte(*trace->slack);
  return trace->slack_write == nullptr;
}

cudaError_t submit(const cudaLaunchConfig_t* config, const KernelRun& run) {
  Device& d = device();
  // In turn with the work of every other host thread.
  std::lock_guard<FifoLock> stream(d.stream);
  {
    std::lock_guard<std::mutex> lock(d.state);
    if (const cudaError_t s = enter(d, Call::kLaunch, false); s != cudaSuccess) return record(s);
    if (config == nullptr || config->numAttrs != 0) return record(cudaErrorInvalidValue);
    if (config->stream != nullptr) return record(cudaErrorInvalidResourceHandle);
    if (!valid_configuration(*config)) return record(cudaErrorInvalidConfiguration);
    // A kernel launched behind an unsurfaced fault never runs, as on a device that has faulted.
    if (d.pending != cudaSuccess) return cudaSuccess;
    if (const cudaError_t fault = enter(d, Call::kKernel, false); fault != cudaSuccess) {
      d.pending = fault;
      return cudaSuccess;
    }
  }
  Launch launch;
  launch.grid = config->gridDim;
  launch.block = config->blockDim;
  launch.blocks = uint64_t{launch.grid.x} * launch.grid.y * launch.grid.z;
  launch.flat = launch.block.y == 1 && launch.block.z == 1 &&
                uint64_t{launch.grid.x} * launch.block.x <= INT32_MAX;
  run_on_pool(launch, run);
  bool faulted = launch.faulted.load();
  if (!faulted) {
    // A write past an allocation's end that stayed short of its guard page.
    std::lock_guard<std::mutex> lock(d.state);
    faulted = slack_written(d, run.pointers, run.pointer_count);
  }
  if (!faulted) return cudaSuccess;
  // What a GPU would do: the kernel stops, and the next call that waits for the device says so.
  launch.faulted.store(true);
  const FaultReport report = locate_fault(d, launch, run);
  std::fputs(report.line.c_str(), stderr);
  std::lock_guard<std::mutex> lock(d.state);
  d.pending = report.status;
  return cudaSuccess;
}

}  // namespace cpu_runtime::detail
