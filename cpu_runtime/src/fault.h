// Faults of kernel code: an access that the processor refuses (a guard page after an allocation,
// a null or stray pointer, the end of a thread's stack), an integer division by zero, an illegal
// or trap instruction, or a failed assertion aborts the kernel's range instead of the process.
// Signals that kernel code did not cause keep the program's own action.
#pragma once

#include <cuda_runtime.h>
#include <signal.h>

#include <string>

#include "block.h"

namespace cpu_runtime::detail {

// What stopped a block's threads without a signal.
enum class Stop {
  kNone,     // nothing: with signal 0, a write into an allocation's slack
  kSlack,    // the traced run found a write to the slack after a fiber's thread waited or returned
  kStuck,    // the threads of a block wait for each other where none can go on
  kNoStack,  // no memory was left for the stacks of a block's threads
  kTimeout,  // a thread polled for longer than the settings' timeout
  // A thread ran for longer than the timeout without giving way, while none of its block's other
  // threads could run (the watchdog's signal found it).
  kHung,
  // Kernel code that another processor thread ran for the same launch faulted, while a block here
  // polled: never reported, since the launch's first fault was that one.
  kElsewhere,
  // The traced run reached a block whose threads all wait for later blocks of a grid that the
  // device holds at once: on one thread, those cannot run meanwhile.
  kWaitsForLater,
};

// What kernel code did when it faulted. Signal 0 with Stop::kNone is a write into an
// allocation's slack, which raises no signal and is found when the launch ends.
struct KernelFault {
  int signal = 0;
  int code = 0;             // the signal's si_code
  uintptr_t address = 0;    // what a memory access touched
  bool write = false;       // whether that access was a write
  bool past_stack = false;  // whether it landed just below the faulting thread's stack
  uint64_t block = 0;       // the block that the faulting thread was running
  Stop stop = Stop::kNone;
  // For kStuck: the threads that wait at a barrier and in warp functions.
  unsigned at_barrier = 0;
  unsigned in_warp = 0;
  uint3 thread = {};  // for kTimeout and kHung: the thread that polled or ran
  bool loop = false;  // for kHung: the block ran as the loop, whose running thread is not known
};

// Whether kernel code stopped: by a signal, or a block's threads that could not go on. (A slack
// write, found when a launch ends, stops nothing.)
bool halted(const KernelFault& f);

// Whether the fault is an access to memory (SIGSEGV, SIGBUS or a slack write).
bool memory_fault(const KernelFault& f);

// What an instruction fault did, for its report: "integer division by zero", ...
const char* instruction_fault(const KernelFault& f);

// Why the threads of a block stopped, for kStuck, kTimeout and kHung, as the fault report and
// the checking mode's findings both say it: "still polling after 10 s", ...
std::string stop_text(const KernelFault& f);

// Calls the handler that `action` names, if it names one rather than the default or ignoring;
// whether it did.
bool call_handler(const struct sigaction& action, int signal, siginfo_t* info, void* context);

// The status that the next call waiting for the device returns after the fault.
cudaError_t fault_status(const KernelFault& f);

// Has the runtime's handler take the fault signals, once for the process.
void install_fault_handler();

// Whether the runtime's handler still takes SIGSEGV: the program may have put its own in its
// place since.
bool fault_handler_in_place();

// Runs blocks [first, last) of the launch, less those that a waiting block hands on; returns false
// if the kernel code faulted, with what it did in *fault when fault is not null.
bool run_catching_faults(BlockRange range, const ThreadRange& threads, uint64_t first,
                         uint64_t last, KernelFault* fault = nullptr);

// Whether the calling thread is running kernel code (a range of blocks).
bool in_kernel_code();

// Ends the range that the calling thread runs as a fault would, from any of a block's fibers.
[[noreturn]] void abort_kernel(const KernelFault& fault);

// A fault signal that is blocked when kernel code raises it ends the process, whatever its
// handler, and kernel code must take the watchdog's signal too. While one of these lives, the
// calling host thread has these signals unblocked whatever mask the program gave it, and then gets
// the program's mask back exactly: one system call, and a second only if the program had blocked
// one of them. Nested ones, and ones on a worker, do nothing.
class FaultSignalsDeliverable {
 public:
  FaultSignalsDeliverable();
  ~FaultSignalsDeliverable();
  FaultSignalsDeliverable(const FaultSignalsDeliverable&) = delete;
  FaultSignalsDeliverable& operator=(const FaultSignalsDeliverable&) = delete;

 private:
  bool outermost_ = false;
  sigset_t program_;  // the mask the program gave the thread
  sigset_t running_;  // the same with those signals unblocked
};

// The mask a worker has for its whole life: every signal blocked but those that kernel faults
// raise and the watchdog's, so that signals meant for the program reach the program's threads.
const sigset_t& worker_mask();
// Called by each worker: its mask never changes, so it needs no system call per range.
void keep_worker_mask();

// An alternate signal stack, on which the fault handler runs even when a kernel has used up its
// thread's stack. make_signal_stack returns null when no memory is left for one.
void* make_signal_stack();
void free_signal_stack(void* stack);
void use_signal_stack(void* stack);  // for the calling thread, for the rest of its life

}  // namespace cpu_runtime::detail
