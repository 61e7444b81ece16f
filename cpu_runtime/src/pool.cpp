#include "pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "cancellation.h"
#include "cpu_relax.h"
#include "cpu_runtime/workers.h"
#include "fault.h"
#include "settings.h"
#include "stack_guard.h"

namespace cpu_runtime::detail {
namespace {

// How long an idle worker polls for work before it sleeps: about what waking it again costs
// (bench_kernels' wake/runtime measures it), so a program that launches no faster than that
// keeps no processor busy between launches.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);
// How long the caller polls for the last parts to finish before it sleeps: a part in progress
// ends within a part's time, and sleeping then being woken would cost more.
constexpr auto kCallerSpin = std::chrono::microseconds(1000);

// Polls `ready` for up to `limit`, or until `give_up` holds; returns whether `ready` held.
template <typename Ready, typename GiveUp>
bool spin_until(Ready ready, std::chrono::microseconds limit, GiveUp give_up) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() > end || give_up()) return false;
  }
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Where the caller tells one worker that there is work; on a cache line of its own.
struct alignas(64) Doorbell {
  std::atomic<uint32_t> rings{0};
  std::atomic<bool> sleeping{false};
};

// A job is split into parts that the caller and the woken workers claim one at a time: the
// caller starts at part 0 and goes up, worker w starts at part w and goes up too, wrapping
// round, so each begins on a contiguous stretch of its own and then helps with what is left. A
// job is complete as soon as its work is done: a worker that is slow to wake finds the parts
// taken. Only the workers a job asks for are woken, as a tree: the caller wakes workers 1 and
// 2, and each worker w wakes 2w + 1 and 2w + 2, since waking a sleeping thread is a system call
// that costs the waker far more than a launch's own work (bench/README.md). Never destroyed, so
// that work submitted while the process exits still runs.
class Pool {
 public:
  explicit Pool(unsigned threads)
      : doorbells_(new Doorbell[threads]),
        claimed_(new std::atomic<bool>[kPartsPerParticipant * threads]) {
    for (unsigned p = 0; p < kPartsPerParticipant * threads; ++p) claimed_[p].store(true);
    while (participants_ < threads && start_worker(participants_)) ++participants_;
  }

  unsigned participants() const { return participants_; }

  void run(unsigned parts, unsigned helpers, PartFn fn, const void* ctx) {
    const NoCancellation until_every_part_ran;
    std::lock_guard<std::mutex> turn(turn_);
    fn_ = fn;
    ctx_ = ctx;
    parts_.store(parts, std::memory_order_relaxed);
    helpers_.store(helpers, std::memory_order_relaxed);
    unfinished_.store(parts, std::memory_order_relaxed);
    // Release: whoever claims a part sees the job above. Parts past `parts` stay claimed.
    for (unsigned p = 0; p < parts; ++p) claimed_[p].store(false, std::memory_order_release);
    caller_processor_.store(sched_getcpu(), std::memory_order_relaxed);
    ring_children(0, helpers);
    take_parts_from(0, parts);
    const auto finished = [this] { return unfinished_.load(std::memory_order_acquire) == 0; };
    if (!spin_until(finished, kCallerSpin, [] { return false; })) {
      std::unique_lock<std::mutex> lock(done_mutex_);
      done_.wait(lock, finished);
    }
  }

 private:
  struct Start {
    Pool* pool;
    unsigned worker;
  };

  bool start_worker(unsigned worker) {
    Start* start = new Start{this, worker};
    const auto body = [](void* arg) {
      const Start s = *static_cast<Start*>(arg);
      delete static_cast<Start*>(arg);
      s.pool->work(s.worker);
    };
    if (start_runtime_thread(body, start)) return true;
    delete start;
    return false;
  }

  // Wakes the children of `participant` in the tree of the first `helpers` workers.
  void ring_children(unsigned participant, unsigned helpers) {
    for (unsigned child : {2 * participant + 1, 2 * participant + 2}) {
      if (child <= helpers) ring(child);
    }
  }

  // Claims and runs parts first, first + 1, ... round to first - 1, as long as any are left.
  void take_parts_from(unsigned first, unsigned parts) {
    for (unsigned k = 0; k < parts; ++k) try_part((first + k) % parts);
  }

  void ring(unsigned worker) {
    Doorbell& bell = doorbells_[worker];
    bell.rings.fetch_add(1, std::memory_order_seq_cst);
    if (bell.sleeping.load(std::memory_order_seq_cst)) futex_wake(&bell.rings);
  }

  // Runs the part unless someone has claimed it already.
  void try_part(unsigned part) {
    if (claimed_[part].exchange(true, std::memory_order_acq_rel)) return;
    fn_(ctx_, part, parts_.load(std::memory_order_relaxed));
    if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(done_mutex_);
      done_.notify_one();
    }
  }

  void work(unsigned worker) {
    Doorbell& bell = doorbells_[worker];
    uint32_t seen = 0;
    // A worker that the scheduler has put on the processor that the last job's caller ran on
    // (it wakes a sleeping worker there when the other processors are busy) would keep the caller
    // off it while it polls: it sleeps at once.
    const auto in_callers_way = [this] {
      const int processor = sched_getcpu();
      return processor >= 0 && processor == caller_processor_.load(std::memory_order_relaxed);
    };
    for (;;) {
      const auto rung = [&] { return bell.rings.load(std::memory_order_acquire) != seen; };
      while (!spin_until(rung, kWorkerSpin, in_callers_way)) {
        // Announce the sleep before the last look, so that a ring either is seen here or
        // sees the flag and wakes us.
        bell.sleeping.store(true, std::memory_order_seq_cst);
        if (bell.rings.load(std::memory_order_seq_cst) == seen) futex_wait(&bell.rings, seen);
        bell.sleeping.store(false, std::memory_order_relaxed);
      }
      seen = bell.rings.load(std::memory_order_acquire);
      // Stale counts (this worker woke late, for a job already done) only wake a worker for
      // nothing or find every part claimed; a part is run only after its claim, which sees the
      // job it belongs to.
      ring_children(worker, helpers_.load(std::memory_order_relaxed));
      const unsigned parts = parts_.load(std::memory_order_relaxed);
      if (worker < parts) take_parts_from(worker, parts);
    }
  }

  std::unique_ptr<Doorbell[]> doorbells_;
  std::unique_ptr<std::atomic<bool>[]> claimed_;
  unsigned participants_ = 1;
  std::mutex turn_;  // one job at a time
  std::mutex done_mutex_;
  std::condition_variable done_;
  std::atomic<unsigned> unfinished_{0};
  // The current job; written while every part is claimed, so no worker reads it.
  PartFn fn_ = nullptr;
  const void* ctx_ = nullptr;
  std::atomic<unsigned> parts_{0};
  std::atomic<unsigned> helpers_{0};
  std::atomic<int> caller_processor_{-1};  // the processor the last job's caller submitted it on
};

std::atomic<Pool*> the_pool{nullptr};
std::mutex making_pool;

Pool& pool() {
  if (Pool* p = the_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(making_pool);
  Pool* p = the_pool.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new Pool(settings().threads);
    the_pool.store(p, std::memory_order_release);
  }
  return *p;
}

struct ThreadStart {
  void (*body)(void*);
  void* arg;
  void* signal_stack;
};

void* runtime_thread_main(void* arg) {
  const ThreadStart start = *static_cast<ThreadStart*>(arg);
  delete static_cast<ThreadStart*>(arg);
  use_signal_stack(start.signal_stack);
  keep_worker_mask();
  start.body(start.arg);
  return nullptr;
}

}  // namespace

bool start_runtime_thread(void (*body)(void*), void* arg) {
  void* stack = make_signal_stack();
  if (stack == nullptr) return false;
  ThreadStart* start = new ThreadStart{body, arg, stack};
  sigset_t previous;
  pthread_sigmask(SIG_SETMASK, &worker_mask(), &previous);
  // The system's stack size, with a guard that a frame too large for it cannot skip.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setguardsize(&attr, stack_guard_size());
  pthread_t thread;
  const int failed = pthread_create(&thread, &attr, runtime_thread_main, start);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failed != 0) {
    delete start;
    free_signal_stack(stack);
    return false;
  }
  pthread_detach(thread);
  return true;
}

Range part_of(uint64_t items, unsigned parts, unsigned part) {
  const uint64_t q = items / parts;
  const uint64_t r = items % parts;
  const uint64_t first = part * q + std::min<uint64_t>(part, r);
  return {first, first + q + (part < r ? 1 : 0)};
}

unsigned participants() { return pool().participants(); }

void run_parts(unsigned parts, unsigned helpers, PartFn fn, const void* ctx) {
  if (helpers == 0) {
    for (unsigned p = 0; p < parts; ++p) fn(ctx, p, parts);
    return;
  }
  pool().run(parts, helpers, fn, ctx);
}

void run_split(uint64_t items, uint64_t max_parts, const Split& split, PartFn fn, const void* ctx) {
  const uint64_t helpers = items == 0 ? 0 : (items - 1) / split.per_worker;
  if (helpers == 0) {
    fn(ctx, 0, 1);
    return;
  }
  const uint64_t available = participants();
  const uint64_t parts =
      std::min({(items - 1) / split.per_part + 1, max_parts, kPartsPerParticipant * available});
  run_parts(static_cast<unsigned>(parts),
            static_cast<unsigned>(std::min({helpers, available - 1, parts - 1})), fn, ctx);
}

void forget_workers_after_fork() {
  // The parent's pool stays allocated, and reachable: its memory is the child's copy, with no
  // threads behind it.
  static std::vector<Pool*>& forgotten = *new std::vector<Pool*>;
  if (Pool* parents = the_pool.exchange(nullptr, std::memory_order_relaxed)) {
    forgotten.push_back(parents);
  }
}

}  // namespace cpu_runtime::detail

unsigned cpu_runtime::worker_count() { return detail::participants(); }
