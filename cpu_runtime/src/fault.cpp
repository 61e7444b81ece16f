#include "fault.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <csetjmp>
#include <mutex>

#include "fault_access.h"
#include "fiber.h"
#include "settings.h"
#include "watchdog.h"
#include "written_pages.h"

namespace cpu_runtime::detail {
namespace {

// Enough for the handler and for a sanitizer's report made on the same stack.
constexpr size_t kSignalStackSize = 256 * 1024;

// What the processor raises for kernel code's own instructions. A failed assertion raises
// SIGABRT besides, which abort() unblocks itself.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

// Set while this thread runs kernel code: where a fault jumps back to and what it records.
struct Catch {
  sigjmp_buf jump;
  KernelFault fault;
};
thread_local Catch* kernel_catch = nullptr;

// The mask this thread has while it runs kernel code, set by a worker for its whole life and by
// a host thread for the duration of a call: after a fault the handler's changes are undone to it.
thread_local const sigset_t* kernel_mask = nullptr;

struct sigaction previous[NSIG];

// The signals that kernel code must be able to take: its faults', and the watchdog's.
constexpr int kKernelSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, kWatchdogSignal};

const sigset_t& kernel_signals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int signal : kKernelSignals) sigaddset(&s, signal);
    return s;
  }();
  return set;
}

// The mask with the kernel signals taken out.
sigset_t without_kernel_signals(sigset_t mask) {
  for (int signal : kKernelSignals) sigdelset(&mask, signal);
  return mask;
}

bool blocks_a_kernel_signal(const sigset_t& mask) {
  for (int signal : kKernelSignals) {
    if (sigismember(&mask, signal)) return true;
  }
  return false;
}

// A positive code says the processor raised the signal for an instruction of this thread; kill,
// raise and sigqueue give codes of zero or below.
bool caused_by_processor(const siginfo_t* info) { return info->si_code > 0; }

// assert() reports its failure and then abort() raises SIGABRT on the same thread, with no lock
// of the C library held.
bool raised_by_kernel_code(int signal, const siginfo_t* info) {
  if (signal == SIGABRT) return info->si_code == SI_TKILL && info->si_pid == getpid();
  return caused_by_processor(info);
}

}  // namespace

bool call_handler(const struct sigaction& action, int signal, siginfo_t* info, void* context) {
  if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) return false;
  if (action.sa_flags & SA_SIGINFO) {
    action.sa_sigaction(signal, info, context);
  } else {
    action.sa_handler(signal);
  }
  return true;
}

namespace {

// What the program had for the signal before the runtime's handler: its handler is called; the
// default action is taken (a fault that the program's own code caused recurs when the handler
// returns; a trap, which does not, and a sent signal are raised again and delivered once the
// handler returns); an ignored signal stays ignored unless the processor raised it, which
// cannot be ignored.
void hand_back(int signal, siginfo_t* info, void* context) {
  const struct sigaction& program = previous[signal];
  if (call_handler(program, signal, info, context)) return;
  if (program.sa_handler == SIG_IGN && !caused_by_processor(info)) return;
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (!caused_by_processor(info) || signal == SIGTRAP) raise(signal);
}

void on_fault(int signal, siginfo_t* info, void* context) {
  if (watchdog_signal_undelivered(signal, info)) return;
  if (let_tracked_write_through(signal, info, context)) return;
  Catch* c = kernel_catch;
  if (c != nullptr && raised_by_kernel_code(signal, info)) {
    KernelFault& f = c->fault;
    f.signal = signal;
    f.code = info->si_code;
    f.address = reinterpret_cast<uintptr_t>(info->si_addr);
    f.write = (signal == SIGSEGV || signal == SIGBUS) && faulting_access_was_write(info, context);
    f.block = running_block;
    before_jump_home();
    siglongjmp(c->jump, 1);
  }
  hand_back(signal, info, context);
}

}  // namespace

void install_fault_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // The watchdog's signal, which may have a fiber give way, waits until the handler has jumped
    // home or returned: it runs on the alternate stack, which another fiber's fault would reuse.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, kWatchdogSignal);
    for (int signal : kFaultSignals) sigaction(signal, &action, &previous[signal]);
    sigaction(SIGABRT, &action, &previous[SIGABRT]);
  });
}

bool fault_handler_in_place() {
  struct sigaction current;
  return sigaction(SIGSEGV, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
         current.sa_sigaction == on_fault;
}

namespace {

// A host thread that runs kernel code gets an alternate signal stack unless it has one, and
// gives it back when it ends.
struct HostSignalStack {
  void* stack = nullptr;
  ~HostSignalStack() {
    if (stack == nullptr) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack) {
      stack_t off = {};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    free_signal_stack(stack);
  }
};

void ensure_signal_stack() {
  thread_local HostSignalStack own;
  thread_local bool checked = false;
  if (checked) return;
  checked = true;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  own.stack = make_signal_stack();
  if (own.stack != nullptr) use_signal_stack(own.stack);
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

}  // namespace

bool halted(const KernelFault& f) { return f.signal != 0 || f.stop != Stop::kNone; }

bool memory_fault(const KernelFault& f) {
  if (f.signal == 0) return f.stop == Stop::kNone || f.stop == Stop::kSlack;
  return f.signal == SIGSEGV || f.signal == SIGBUS;
}

std::string stop_text(const KernelFault& f) {
  const std::string after = " after " + std::to_string(settings().timeout_seconds) + " s";
  if (f.stop == Stop::kTimeout) return "still polling" + after;
  if (f.stop == Stop::kHung)
    return "still running" + after + " without giving way to the rest of its block";
  return "none of its threads can go on (" + std::to_string(f.at_barrier) +
         " waiting at a barrier, " + std::to_string(f.in_warp) + " in warp functions)";
}

const char* instruction_fault(const KernelFault& f) {
  if (f.signal == SIGILL) return "illegal instruction";
  if (f.signal == SIGTRAP) return "trap instruction";
  if (f.signal == SIGABRT) return "failed assertion";
  // Floating-point exceptions raise SIGFPE only where the program has unmasked them. The
  // processor raises the same exception for INT_MIN / -1 as for a division by zero.
  switch (f.code) {
    case FPE_INTDIV:
      return "integer division by zero";
    case FPE_INTOVF:
      return "integer overflow";
    case FPE_FLTDIV:
      return "floating-point division by zero";
    case FPE_FLTOVF:
      return "floating-point overflow";
    case FPE_FLTUND:
      return "floating-point underflow";
    case FPE_FLTRES:
      return "inexact floating-point result";
    case FPE_FLTINV:
      return "invalid floating-point operation";
  }
  return "arithmetic exception";
}

cudaError_t fault_status(const KernelFault& f) {
  if (memory_fault(f)) return cudaErrorIllegalAddress;
  if (f.stop == Stop::kTimeout || f.stop == Stop::kHung) return cudaErrorLaunchTimeout;
  if (f.signal == SIGILL) return cudaErrorIllegalInstruction;
  if (f.signal == SIGABRT) return cudaErrorAssert;
  return cudaErrorLaunchFailure;
}

FaultSignalsDeliverable::FaultSignalsDeliverable() {
  if (kernel_mask != nullptr) return;
  outermost_ = true;
  pthread_sigmask(SIG_UNBLOCK, &kernel_signals(), &program_);
  running_ = without_kernel_signals(program_);
  kernel_mask = &running_;
}

FaultSignalsDeliverable::~FaultSignalsDeliverable() {
  if (!outermost_) return;
  kernel_mask = nullptr;
  if (blocks_a_kernel_signal(program_)) pthread_sigmask(SIG_SETMASK, &program_, nullptr);
}

const sigset_t& worker_mask() {
  static const sigset_t mask = [] {
    sigset_t m;
    sigfillset(&m);
    return without_kernel_signals(m);
  }();
  return mask;
}

void keep_worker_mask() { kernel_mask = &worker_mask(); }

void* make_signal_stack() {
  void* stack = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  return stack == MAP_FAILED ? nullptr : stack;
}

void free_signal_stack(void* stack) { munmap(stack, kSignalStackSize); }

void use_signal_stack(void* stack) {
  stack_t s = {};
  s.ss_sp = stack;
  s.ss_size = kSignalStackSize;
  sigaltstack(&s, nullptr);
}

bool run_catching_faults(BlockRange range, const ThreadRange& threads, uint64_t first,
                         uint64_t last, KernelFault* fault) {
  install_fault_handler();
  ensure_signal_stack();
  const FaultSignalsDeliverable deliverable;
  const WatchedRange watched;
  Catch c;
  // The signal mask is not saved, which would cost a system call per range: the jump comes from
  // the handler, with the mask it set (and abort() may have unblocked SIGABRT), and the mask
  // that kernel code runs with is known.
  if (sigsetjmp(c.jump, 0) != 0) {
    kernel_catch = nullptr;
    // It may have jumped from the runtime, or from an update of shared memory.
    runtime_depth = 0;
    in_private_update = false;
    enter_range(nullptr, nullptr);
    abandon_block();
    pthread_sigmask(SIG_SETMASK, kernel_mask, nullptr);
    if (memory_fault(c.fault)) {
      c.fault.past_stack = past_own_stack(c.fault.address) || in_fiber_guard(c.fault.address);
    }
    release_fibers();
    if (fault != nullptr) *fault = c.fault;
    return false;
  }
  kernel_catch = &c;
  BlockSpan blocks = {first, last};  // which a hand-off shrinks
  enter_range(&threads, &blocks);
  range(threads.args, *threads.launch, &blocks);
  enter_range(nullptr, nullptr);
  kernel_catch = nullptr;
  release_fibers();
  return true;
}

bool in_kernel_code() { return kernel_catch != nullptr; }

void abort_kernel(const KernelFault& fault) {
  Catch* c = kernel_catch;
  c->fault = fault;
  c->fault.block = running_block;
  before_jump_home();
  siglongjmp(c->jump, 1);
}

}  // namespace cpu_runtime::detail
