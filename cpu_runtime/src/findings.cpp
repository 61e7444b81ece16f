#include "findings.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace cpu_runtime::detail {
namespace {

std::atomic<bool> found{false};

// An exit handler cannot change the status but by ending the process itself: what it skips is
// whatever exit would still have done, the exit handlers and static destructors registered
// before the runtime's first call. Standard I/O is flushed first.
void on_process_exit(int status, void*) {
  if (status != 0 || !found.load()) return;
  std::fflush(nullptr);
  _exit(kFindingStatus);
}

}  // namespace

void report_finding(const std::string& what) {
  found.store(true);
  const std::string line = "cpu runtime check: " + what + "\n";
  std::fputs(line.c_str(), stderr);
}

void end_with_findings_status() {
  on_exit(on_process_exit, nullptr);
  // A forked child is a process of its own: the parent's findings are not its findings.
  pthread_atfork(nullptr, nullptr, [] { found.store(false); });
}

}  // namespace cpu_runtime::detail
