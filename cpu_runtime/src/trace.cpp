/*
 * Keeps the current tracer in a thread-local pointer that trace_run sets for the length of a run;
 * trace_thread and traced_thread_clean use it unchecked, so they may be called only inside such a
 * run, on the same thread.
 */
#include "trace.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "watchdog.h"

namespace cpu_runtime::detail {
namespace {

thread_local Tracer* tracer = nullptr;

std::string coordinates(const char* what, const uint3& c) {
  return std::string(what) + " (" + std::to_string(c.x) + ", " + std::to_string(c.y) + ", " +
         std::to_string(c.z) + ")";
}

}  // namespace

// Each thread of a traced run is progress: the watchdog then times its threads one by one.
bool trace_thread(uint3 block, uint3 thread) {
  const InRuntime in_runtime;
  note_progress(progress_count());
  const bool runs = tracer->next(block, thread);
  // A fault handler may read what the tracer noted.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return runs;
}

bool traced_thread_clean() {
  const InRuntime in_runtime;
  return tracer->after();
}

bool trace_run(Tracer& t, const KernelRun& run, const Launch& launch, uint64_t first, uint64_t last,
               KernelFault* fault) {
  tracer = &t;
  const bool clean =
      run_catching_faults(run.traced, threads_of(run, launch, true), first, last, fault);
  // Cleared whether or not the kernel faulted, so that traced_run_ends_for_later_blocks gives
  // false outside a run.
  tracer = nullptr;
  return clean;
}

bool traced_run_ends_for_later_blocks() { return tracer != nullptr && tracer->ends_for_later_blocks; }

std::string hex(uintptr_t address) {
  // A 64-bit address needs 19 bytes: the prefix, 16 digits and the terminator.
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, address);
  return text;
}

uint64_t threads_per_block(const Launch& launch) {
  // Widened before multiplying: 65536 x 65536 x 1 would wrap to 0 in 32 bits.
  return uint64_t{launch.block.x} * launch.block.y * launch.block.z;
}

uint64_t linear(const uint3& c, const dim3& d) {
  // Block (1, 2, 3) of a (4, 5, 6) grid gives 1 + 4 * (2 + 5 * 3) = 69; d.z is not needed.
  return c.x + uint64_t{d.x} * (c.y + uint64_t{d.y} * c.z);
}

std::string block_text(uint3 block) { return coordinates("block", block); }

std::string thread_text(uint3 block, uint3 thread) {
  return block_text(block) + " " + coordinates("thread", thread);
}

}  // namespace cpu_runtime::detail
