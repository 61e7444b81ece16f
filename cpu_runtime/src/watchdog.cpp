#include "watchdog.h"

#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "block.h"
#include "fault.h"

namespace cpu_runtime::detail {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kWatching = false;
#else
constexpr bool kWatching = true;
#endif

// How often the watchdog looks while kernel code runs: a thread that waits where the runtime
// cannot see it gives way after one to two looks.
constexpr int64_t kLookNs = 5'000'000;
// Looks at no progress anywhere before it sleeps until a range starts (or for a second at most,
// should the range's wake-up have crossed its going to sleep).
constexpr int kIdleLooks = 200;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One processor thread's, registered from its first range to its end.
struct Watch {
  std::atomic<uint64_t> progress{0};
  std::atomic<const std::atomic<uint64_t>*> turns{nullptr};
  std::atomic<bool> running{false};
  std::atomic<int64_t> stuck_ns{0};  // how long it had made no progress, when last signalled
  // The watchdog's signals sent to it, and those it has taken: a handler that runs late must not
  // count a later signal as taken.
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> taken{0};
  pthread_t thread = pthread_self();
  const std::atomic<uint64_t>* block = &running_block;
  // The watchdog's own: what it saw at its last look, and since when.
  uint64_t seen_progress = 0;
  uint64_t seen_block = 0;
  int64_t since = 0;
};

void forget_other_threads_after_fork();

struct Registry {
  // Not locked across fork: a worker that registers while the device waits for its launch
  // before the fork would wait for the fork.
  Registry() { pthread_atfork(nullptr, nullptr, forget_other_threads_after_fork); }
  static Registry& registry() {
    // Never destroyed: threads end while the process exits.
    static Registry& r = *[] {
      Registry* p = new Registry;
      made.store(p);
      return p;
    }();
    return r;
  }
  static inline std::atomic<Registry*> made{nullptr};  // without making it, as a fork may not
  std::mutex lock;
  std::vector<Watch*>* watches = new std::vector<Watch*>;
  std::atomic<bool> started{false};  // set under the lock
  pthread_t thread = {};
  std::atomic<bool> quit{false};
  std::atomic<bool> asleep{false};  // while the watchdog sleeps until woken
  std::atomic<uint32_t> wakes{0};   // a futex word, which waking it changes
  struct sigaction previous = {};   // the program's action for the signal
};

Registry& registry() { return Registry::registry(); }

thread_local Watch* watch = nullptr;

struct WatchOwner {
  ~WatchOwner() {
    if (watch == nullptr) return;
    Registry& r = registry();
    {
      std::lock_guard<std::mutex> lock(r.lock);
      r.watches->erase(std::find(r.watches->begin(), r.watches->end(), watch));
    }
    delete watch;
    watch = nullptr;
  }
};

// The lock and the list start afresh, as another thread may have been changing them at the fork;
// the old list stays reachable, unused.
void forget_other_threads_after_fork() {
  static std::vector<std::vector<Watch*>*>& forgotten = *new std::vector<std::vector<Watch*>*>;
  Registry& r = registry();
  new (&r.lock) std::mutex;
  forgotten.push_back(r.watches);
  r.watches = new std::vector<Watch*>;
  if (watch != nullptr) r.watches->push_back(watch);
  r.started.store(false);
  r.asleep.store(false);
}

void futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// The code of the C and C++ libraries, the dynamic loader and the sanitizers' runtimes, where a
// thread may hold a lock (of the heap, of a stream) or be half-way through a change that another
// thread of its block would meet on the same processor thread: a thread interrupted there does
// not give way. Found once, before the handler is installed; these are loaded with the program.
constexpr const char* kLibraries[] = {"/libc.so",     "/ld-linux",   "/libstdc++.so",
                                      "/libgcc_s.so", "/libasan.so", "/libubsan.so"};

struct Span {
  uintptr_t first, last;
};
Span library_code[32];
unsigned library_spans = 0;

int note_library(dl_phdr_info* info, size_t, void*) {
  const char* name = info->dlpi_name;
  if (name == nullptr ||
      std::none_of(std::begin(kLibraries), std::end(kLibraries),
                   [&](const char* library) { return std::strstr(name, library) != nullptr; })) {
    return 0;
  }
  for (unsigned k = 0; k < info->dlpi_phnum; ++k) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[k];
    if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
    if (library_spans == std::size(library_code)) return 1;
    const uintptr_t first = info->dlpi_addr + segment.p_vaddr;
    library_code[library_spans++] = {first, first + segment.p_memsz};
  }
  return 0;
}

bool in_library(uintptr_t pc) {
  for (unsigned k = 0; k < library_spans; ++k) {
    if (pc >= library_code[k].first && pc < library_code[k].last) return true;
  }
  return false;
}

// Whether the interrupted code may give way: not in those libraries, nor where it is not known.
bool may_give_way(const void* context) {
  const mcontext_t& m = static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return !in_library(static_cast<uintptr_t>(m.gregs[REG_RIP]));
#elif defined(__aarch64__)
  return !in_library(static_cast<uintptr_t>(m.pc));
#else
  static_cast<void>(m);
  return false;
#endif
}

// Counts one of the watchdog's signals to the calling thread as taken; whether one was still to
// be. Only the thread itself takes them.
bool take_signal(Watch& w) {
  const uint64_t taken = w.taken.load(std::memory_order_relaxed);
  if (taken == w.sent.load(std::memory_order_relaxed)) return false;
  w.taken.store(taken + 1, std::memory_order_relaxed);
  return true;
}

// The watchdog's signal, sent by it (with the registry as its value) or by anyone else.
void on_signal(int signal, siginfo_t* info, void* context) {
  if (info->si_code != SI_QUEUE || info->si_value.sival_ptr != &registry()) {
    call_handler(registry().previous, signal, info, context);
    return;
  }
  const int saved_errno = errno;
  if (watch != nullptr) take_signal(*watch);
  if (watch != nullptr && may_give_way(context)) {
    watchdog_interrupt(watch->stuck_ns.load(std::memory_order_relaxed));
  }
  errno = saved_errno;
}

// Interrupts each thread that has been in the same range, block and turn since the last look.
// Returns whether any thread made progress or is still in a range.
bool look(Registry& r) {
  std::lock_guard<std::mutex> lock(r.lock);
  const int64_t now = now_ns();
  bool active = false;
  for (Watch* w : *r.watches) {
    // Read first: a range that has started has counted its start by then, so a thread is never
    // taken for stuck since a look before its range began.
    const bool running = w->running.load(std::memory_order_acquire);
    const std::atomic<uint64_t>* turns = w->turns.load(std::memory_order_relaxed);
    const uint64_t progress = w->progress.load(std::memory_order_relaxed) +
                              (turns != nullptr ? turns->load(std::memory_order_relaxed) : 0);
    const uint64_t block = w->block->load(std::memory_order_relaxed);
    active = active || running || progress != w->seen_progress;
    if (!running || progress != w->seen_progress || block != w->seen_block) {
      w->seen_progress = progress;
      w->seen_block = block;
      w->since = now;
      continue;
    }
    w->stuck_ns.store(now - w->since, std::memory_order_relaxed);
    w->sent.fetch_add(1, std::memory_order_relaxed);
    sigval value;
    value.sival_ptr = &r;
    pthread_sigqueue(w->thread, kWatchdogSignal, value);
  }
  return active;
}

// Sleeps between looks, or once idle until a range starts (or a second at most, should the
// range's wake-up have crossed its going to sleep); ends when a fork asks it to.
void* watch_threads(void*) {
  Registry& r = registry();
  int idle = 0;
  while (!r.quit.load()) {
    idle = look(r) ? 0 : idle + 1;
    const uint32_t wakes = r.wakes.load();
    if (idle < kIdleLooks) {
      const timespec pause = {0, kLookNs};
      futex(&r.wakes, FUTEX_WAIT_PRIVATE, wakes, &pause);
      continue;
    }
    r.asleep.store(true);
    const timespec backstop = {1, 0};
    if (!r.quit.load()) futex(&r.wakes, FUTEX_WAIT_PRIVATE, wakes, &backstop);
    r.asleep.store(false);
    idle = 0;
  }
  return nullptr;
}

void wake_watchdog(Registry& r) {
  r.wakes.fetch_add(1);
  futex(&r.wakes, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void install_handler(Registry& r) {
  dl_iterate_phdr(note_library, nullptr);
  struct sigaction action = {};
  action.sa_sigaction = on_signal;
  // Not on the alternate stack: a thread that gives way switches stacks in the handler, which
  // returns on the thread's own stack when it runs again. Not blocked while it runs, so that the
  // block's other threads can be interrupted meanwhile.
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(kWatchdogSignal, &action, &r.previous);
}

// The handler once for the process (a child made by fork inherits it); the watchdog with every
// signal blocked, so that none meant for the program comes to it.
void start_watchdog(Registry& r) {
  static bool installed = false;
  if (!installed) install_handler(r);
  installed = true;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  r.quit.store(false);
  if (pthread_create(&r.thread, nullptr, watch_threads, nullptr) == 0) r.started.store(true);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Watch& this_watch() {
  if (watch == nullptr) {
    thread_local WatchOwner owner;
    Watch* w = new Watch;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    r.watches->push_back(w);
    watch = w;
  }
  return *watch;
}

// At the first range of the process, and of a child made by fork, which has no watchdog.
[[gnu::noinline, gnu::cold]] void start_watchdog() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  if (!r.started.load()) start_watchdog(r);
}

}  // namespace

std::atomic<uint64_t>& progress_count() { return this_watch().progress; }

bool watchdog_signal_undelivered(int signal, const siginfo_t* info) {
  return signal == SIGSEGV && info->si_code == SI_KERNEL && watch != nullptr && take_signal(*watch);
}

void watch_turns(const std::atomic<uint64_t>* turns) {
  if (watch != nullptr) watch->turns.store(turns);
}

WatchedRange::WatchedRange() {
  Watch& w = this_watch();
  note_progress(w.progress);
  w.running.store(true, std::memory_order_release);
  Registry& r = registry();
  if (kWatching && !r.started.load(std::memory_order_relaxed)) start_watchdog();
  if (r.asleep.load(std::memory_order_relaxed)) wake_watchdog(r);
}

WatchedRange::~WatchedRange() { watch->running.store(false, std::memory_order_relaxed); }

void end_watchdog_before_fork() {
  Registry* made = Registry::made.load();
  if (made == nullptr || !made->started.load()) return;
  Registry& r = *made;
  r.quit.store(true);
  wake_watchdog(r);
  pthread_join(r.thread, nullptr);
  r.started.store(false);
}

}  // namespace cpu_runtime::detail
