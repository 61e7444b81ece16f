#include "pool.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fault.h"
#include "settings.h"

namespace cpu_runtime::detail {
namespace {

// Kernel threads that make a share of a launch worth waking a worker for; a launch of no more
// runs on the calling thread alone.
constexpr uint64_t kThreadsPerPart = 16384;
// How long an idle worker polls for work before it sleeps. Waking a sleeping thread costs 0.1 to
// 0.4 ms here, as much as a whole launch of an image, and a program that launches in a loop (the
// blending program, every 2 to 3 ms) should find its workers awake.
constexpr auto kWorkerSpin = std::chrono::milliseconds(5);
// How long the caller polls for the last part to finish before it sleeps.
constexpr auto kCallerSpin = std::chrono::microseconds(200);

// Blocks [first, last) of part `part` out of `parts` for `blocks` blocks in all.
void part_range(uint64_t blocks, unsigned parts, unsigned part, uint64_t* first, uint64_t* last) {
  const uint64_t q = blocks / parts;
  const uint64_t r = blocks % parts;
  *first = part * q + std::min<uint64_t>(part, r);
  *last = *first + q + (part < r ? 1 : 0);
}

void run_range(Launch& launch, BlockRange range, const void* args, uint64_t first, uint64_t last) {
  if (!run_catching_faults(range, args, launch, first, last)) {
    launch.faulted.store(true, std::memory_order_relaxed);
  }
}

// Polls `ready` for up to `limit`; returns whether it held.
template <typename Ready>
bool spin_until(Ready ready, std::chrono::microseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() > end) return false;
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

// The caller splits a launch into parts, one contiguous range of blocks each: part 0 is its
// own, part p is worker p's. Only the workers with a part are woken, as a tree: the caller
// wakes worker 1 and each worker w wakes 2w and 2w + 1, since waking a sleeping thread is a
// system call that costs the waker up to 0.1 ms here. Once done with its own part, the caller
// takes any part that no worker has claimed yet, so a launch is complete as soon as its work
// is done: a worker that is slow to wake finds its part taken.
class Pool {
 public:
  explicit Pool(unsigned participants)
      : participants_(participants),
        doorbells_(new Doorbell[participants]),
        claimed_(new std::atomic<bool>[participants]) {
    for (unsigned p = 0; p < participants_; ++p) claimed_[p].store(true);
    for (unsigned w = 1; w < participants_; ++w) workers_.emplace_back([this, w] { work(w); });
  }

  ~Pool() {
    stop_.store(true);
    for (unsigned w = 1; w < participants_; ++w) ring(w);
    for (std::thread& t : workers_) t.join();
  }

  void run(Launch& launch, BlockRange range, const void* args, unsigned parts) {
    launch_ = &launch;
    range_ = range;
    args_ = args;
    parts_.store(parts, std::memory_order_relaxed);
    unfinished_.store(parts, std::memory_order_relaxed);
    // Release: whoever claims a part sees the job above. Parts past `parts` stay claimed.
    for (unsigned p = 0; p < parts; ++p) claimed_[p].store(false, std::memory_order_release);
    ring(1);
    try_part(0);
    for (unsigned p = parts; p-- > 1;) try_part(p);
    const auto finished = [this] { return unfinished_.load(std::memory_order_acquire) == 0; };
    if (!spin_until(finished, kCallerSpin)) {
      std::unique_lock<std::mutex> lock(done_mutex_);
      done_.wait(lock, finished);
    }
  }

 private:
  void ring(unsigned worker) {
    Doorbell& bell = doorbells_[worker];
    bell.rings.fetch_add(1, std::memory_order_seq_cst);
    if (bell.sleeping.load(std::memory_order_seq_cst)) futex_wake(&bell.rings);
  }

  // Runs the part unless someone has claimed it already.
  void try_part(unsigned part) {
    if (claimed_[part].exchange(true, std::memory_order_acq_rel)) return;
    uint64_t first = 0;
    uint64_t last = 0;
    part_range(launch_->blocks, parts_.load(std::memory_order_relaxed), part, &first, &last);
    if (first < last) run_range(*launch_, range_, args_, first, last);
    if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(done_mutex_);
      done_.notify_one();
    }
  }

  void work(unsigned worker) {
    Doorbell& bell = doorbells_[worker];
    uint32_t seen = 0;
    for (;;) {
      const auto rung = [&] { return bell.rings.load(std::memory_order_acquire) != seen; };
      while (!spin_until(rung, kWorkerSpin)) {
        // Announce the sleep before the last look, so that a ring either is seen here or
        // sees the flag and wakes us.
        bell.sleeping.store(true, std::memory_order_seq_cst);
        if (bell.rings.load(std::memory_order_seq_cst) == seen) futex_wait(&bell.rings, seen);
        bell.sleeping.store(false, std::memory_order_relaxed);
      }
      seen = bell.rings.load(std::memory_order_acquire);
      if (stop_.load()) return;
      // A stale count (this worker woke late, for a launch already done) only wakes a worker
      // for nothing or leaves its part to the caller.
      const unsigned parts = parts_.load(std::memory_order_relaxed);
      for (unsigned child : {2 * worker, 2 * worker + 1}) {
        if (child < parts) ring(child);
      }
      try_part(worker);
    }
  }

  const unsigned participants_;
  std::unique_ptr<Doorbell[]> doorbells_;
  std::unique_ptr<std::atomic<bool>[]> claimed_;
  std::vector<std::thread> workers_;
  std::mutex done_mutex_;
  std::condition_variable done_;
  std::atomic<unsigned> unfinished_{0};
  std::atomic<bool> stop_{false};
  // The current job; written while every part is claimed, so no worker reads it.
  Launch* launch_ = nullptr;
  BlockRange range_ = nullptr;
  const void* args_ = nullptr;
  std::atomic<unsigned> parts_{0};
};

}  // namespace

void run_on_pool(Launch& launch, BlockRange range, const void* args) {
  const uint64_t kernel_threads = launch.blocks * launch.block.x * launch.block.y * launch.block.z;
  const uint64_t parts =
      std::min<uint64_t>({(kernel_threads + kThreadsPerPart - 1) / kThreadsPerPart, launch.blocks,
                          settings().threads});
  if (parts <= 1) {
    run_range(launch, range, args, 0, launch.blocks);
    return;
  }
  static Pool pool(settings().threads);
  pool.run(launch, range, args, static_cast<unsigned>(parts));
}

}  // namespace cpu_runtime::detail
