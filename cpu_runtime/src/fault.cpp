#include "fault.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <csetjmp>
#include <csignal>
#include <mutex>

#include "fiber.h"

namespace cpu_runtime::detail {
namespace {

// Enough for the handler and for a sanitizer's report made on the same stack.
constexpr size_t kSignalStackSize = 256 * 1024;

// Set while this thread runs kernel code: where a fault jumps back to and what it records.
struct Catch {
  sigjmp_buf jump;
  MemoryFault fault;
};
thread_local Catch* kernel_catch = nullptr;

struct sigaction previous_segv;
struct sigaction previous_bus;

struct sigaction& previous(int signal) {
  return signal == SIGSEGV ? previous_segv : previous_bus;
}

// A positive code says the processor raised the signal for an access of this thread; kill,
// raise and sigqueue give codes of zero or below.
bool caused_by_access(const siginfo_t* info) { return info->si_code > 0; }

bool write_access(const void* context) {
#if defined(__x86_64__)
  // Bit 1 of the page-fault error code is set for a write.
  return (static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
  (void)context;
  return false;
#endif
}

// What the program had for the signal before the runtime's handler: its handler is called; the
// default action is taken (a fault that the program's own code caused recurs when the handler
// returns, a sent signal is sent again and delivered once the handler returns); an ignored
// signal stays ignored unless the processor raised it, which cannot be ignored.
void hand_back(int signal, siginfo_t* info, void* context) {
  const struct sigaction& program = previous(signal);
  if (program.sa_handler == SIG_IGN) {
    if (!caused_by_access(info)) return;
  } else if (program.sa_handler != SIG_DFL) {
    if (program.sa_flags & SA_SIGINFO) {
      program.sa_sigaction(signal, info, context);
    } else {
      program.sa_handler(signal);
    }
    return;
  }
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (!caused_by_access(info)) raise(signal);
}

void on_fault(int signal, siginfo_t* info, void* context) {
  Catch* c = kernel_catch;
  if (c != nullptr && caused_by_access(info)) {
    c->fault.address = reinterpret_cast<uintptr_t>(info->si_addr);
    c->fault.write = write_access(context);
    before_jump_home();
    siglongjmp(c->jump, 1);
  }
  hand_back(signal, info, context);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_segv);
    sigaction(SIGBUS, &action, &previous_bus);
  });
}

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

}  // namespace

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
                         uint64_t last, MemoryFault* fault) {
  install_handler();
  ensure_signal_stack();
  Catch c;
  // The signal mask is not saved, which would cost a system call per range: the jump comes
  // from the handler, with the signal blocked, and only that needs undoing.
  if (sigsetjmp(c.jump, 0) != 0) {
    kernel_catch = nullptr;
    enter_range(nullptr);
    abandon_block();
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    if (fault != nullptr) *fault = c.fault;
    return false;
  }
  kernel_catch = &c;
  enter_range(&threads);
  range(threads.args, *threads.launch, first, last);
  enter_range(nullptr);
  kernel_catch = nullptr;
  return true;
}

void abort_kernel(const MemoryFault& fault) {
  Catch* c = kernel_catch;
  c->fault = fault;
  before_jump_home();
  siglongjmp(c->jump, 1);
}

}  // namespace cpu_runtime::detail
