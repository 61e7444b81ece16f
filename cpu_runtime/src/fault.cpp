#include "fault.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace cpu_runtime::detail {
namespace {

// Set while this thread runs kernel code: where a fault jumps back to.
thread_local sigjmp_buf* kernel_jump = nullptr;

struct sigaction previous_segv;
struct sigaction previous_bus;

void on_fault(int signal, siginfo_t*, void*) {
  if (kernel_jump != nullptr) siglongjmp(*kernel_jump, 1);
  // Not a kernel's fault: hand it back to whoever had it, and let the access fault again.
  sigaction(signal, signal == SIGSEGV ? &previous_segv : &previous_bus, nullptr);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_segv);
    sigaction(SIGBUS, &action, &previous_bus);
  });
}

}  // namespace

bool run_catching_faults(BlockRange range, const void* args, const Launch& launch, uint64_t first,
                         uint64_t last) {
  install_handler();
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) != 0) {
    kernel_jump = nullptr;
    return false;
  }
  kernel_jump = &jump;
  range(args, launch, first, last);
  kernel_jump = nullptr;
  return true;
}

}  // namespace cpu_runtime::detail
