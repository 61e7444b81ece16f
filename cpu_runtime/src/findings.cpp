// The process's status: returning from main, exit and quick_exit end the process as they would,
// after all of the program's handlers and destructors, with kFindingStatus in place of 0 once
// there has been a finding. The runtime is linked into the program, so it can stand between the
// program and these three: main through the C library's start, which calls it.
#include "findings.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace cpu_runtime::detail {
namespace {

std::atomic<bool> found{false};

// The lines of each site, and those the cap left out.
struct Count {
  std::string source;
  bool notes;
  unsigned reported = 0;
  unsigned more = 0;
};
std::mutex sites_lock;
std::map<std::pair<const void*, bool>, Count>& sites() {
  static auto& s = *new std::map<std::pair<const void*, bool>, Count>;
  return s;
}

void write_line(const std::string& what) {
  const std::string line = "cpu runtime check: " + what + "\n";
  std::fputs(line.c_str(), stderr);
}

// The findings that the cap left out, once, as the process ends.
void report_left_out() {
  std::lock_guard<std::mutex> lock(sites_lock);
  for (auto& [key, c] : sites()) {
    if (c.more == 0) continue;
    write_line((c.notes ? "note: " : "") + c.source + ": " + std::to_string(c.more) + " more " +
               (c.notes ? "notes" : "findings") + " from the same place were not reported");
    c.more = 0;
  }
}

// What the process ends with, given the status the program asked for.
int status_with_findings(int status) {
  report_left_out();
  return status == 0 && found.load() ? kFindingStatus : status;
}

// Whether the site may have one more line.
bool within_cap(const Site& site, bool notes) {
  std::lock_guard<std::mutex> lock(sites_lock);
  Count& c = sites().try_emplace({site.key, notes}, Count{site.source, notes}).first->second;
  if (c.reported == kLinesPerSite) {
    ++c.more;
    return false;
  }
  ++c.reported;
  return true;
}

}  // namespace

void report_finding(const std::string& what, const Site& site) {
  found.store(true);
  if (within_cap(site, false)) write_line(what);
}

void report_note(const std::string& what, const Site& site) {
  if (within_cap(site, true)) write_line("note: " + what);
}

void end_with_findings_status() {
  // Registered at the first call, so it runs before the handlers and destructors registered
  // earlier: it ends the process only for a finding that came after the status was settled.
  on_exit(
      [](int status, void*) {
        if (status != 0 || !found.load()) return;
        report_left_out();
        std::fflush(nullptr);
        _exit(kFindingStatus);
      },
      nullptr);
  // A forked child is a process of its own: the parent's findings are not its findings.
  pthread_atfork(nullptr, nullptr, [] {
    found.store(false);
    sites().clear();
  });
}

}  // namespace cpu_runtime::detail

namespace {

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using Main = int (*)(int, char**, char**);
Main program_main = nullptr;

int main_with_findings(int argc, char** argv, char** env) {
  return cpu_runtime::detail::status_with_findings(program_main(argc, argv, env));
}

}  // namespace

extern "C" {

int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void* stack_end) {
  using Start = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);
  program_main = main;
  return next_definition<Start>("__libc_start_main")(main_with_findings, argc, argv, init, fini,
                                                     rtld_fini, stack_end);
}

void exit(int status) noexcept {
  using Exit = void (*)(int);
  next_definition<Exit>("exit")(cpu_runtime::detail::status_with_findings(status));
  __builtin_unreachable();
}

void quick_exit(int status) noexcept {
  using Exit = void (*)(int);
  next_definition<Exit>("quick_exit")(cpu_runtime::detail::status_with_findings(status));
  __builtin_unreachable();
}

}  // extern "C"
