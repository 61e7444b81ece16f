// The traced run: a launch's threads one at a time on the calling thread, each announced to a
// tracer, which may skip it, and checked by it once it has run.
#pragma once

#include <cuda_runtime.h>

#include <string>

#include "fault.h"

namespace cpu_runtime::detail {

// What watches a traced run, on the thread that runs it.
class Tracer {
 public:
  // The kernel thread that comes next; false skips it.
  virtual bool next(uint3 block, uint3 thread) = 0;
  // After a thread has run; false ends the run.
  virtual bool after() = 0;

  // Whether the run ends where a block waits for later blocks of a grid that the device holds at
  // once (Stop::kWaitsForLater), which a run on one thread cannot run meanwhile; else the block
  // waits as long as a poll may.
  bool ends_for_later_blocks = true;

 protected:
  ~Tracer() = default;
};

// Runs the traced loop over blocks [first, last) with `tracer` watching. Returns false if the
// kernel code faulted, with what it touched in *fault when fault is not null.
bool trace_run(Tracer& tracer, const KernelRun& run, const Launch& launch, uint64_t first,
               uint64_t last, KernelFault* fault = nullptr);

// Whether the calling thread's traced run, if it is in one, ends where a block waits for later
// blocks.
bool traced_run_ends_for_later_blocks();

// How many threads each block of the launch has.
uint64_t threads_per_block(const Launch& launch);

// The index of a block in its grid, or of a thread in its block, x fastest.
uint64_t linear(const uint3& c, const dim3& d);

// "block (1, 0, 0)", as reports name a block.
std::string block_text(uint3 block);

// "block (1, 0, 0) thread (3, 0, 0)", as reports name a kernel thread.
std::string thread_text(uint3 block, uint3 thread);

// "0x7f5a0e3ff000", as reports name an address.
std::string hex(uintptr_t address);

}  // namespace cpu_runtime::detail
