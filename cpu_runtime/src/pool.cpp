#include "pool.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fault.h"
#include "settings.h"

namespace cpu_runtime::detail {
namespace {

// Below this many kernel threads, waking the workers costs more than the work itself.
constexpr uint64_t kSerialThreads = 16384;
// Pause instructions spent polling before a thread goes to sleep: waking a sleeping thread
// costs far more than a short spin when launches follow each other closely.
constexpr int kSpins = 4000;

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

template <typename Ready>
bool spin_until(Ready ready) {
  for (int i = 0; i < kSpins; ++i) {
    if (ready()) return true;
    _mm_pause();
  }
  return false;
}

// Each participant has its own range of blocks; the caller, once done with its own, takes any
// range that no worker has claimed yet. A launch is complete when every range has run, so a
// worker that is slow to wake costs nothing: it finds its range taken and goes back to waiting.
class Pool {
 public:
  explicit Pool(unsigned participants)
      : participants_(participants), claimed_(new std::atomic<bool>[participants]) {
    for (unsigned p = 0; p < participants_; ++p) claimed_[p].store(true);
    for (unsigned w = 1; w < participants_; ++w) workers_.emplace_back([this, w] { work(w); });
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  void run(Launch& launch, BlockRange range, const void* args) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      launch_ = &launch;
      range_ = range;
      args_ = args;
      unfinished_.store(participants_, std::memory_order_relaxed);
      // Release: whoever claims a range sees the job above.
      for (unsigned p = 0; p < participants_; ++p)
        claimed_[p].store(false, std::memory_order_release);
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (unsigned p = 0; p < participants_; ++p) try_part(p);
    const auto finished = [this] { return unfinished_.load(std::memory_order_acquire) == 0; };
    if (!spin_until(finished)) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, finished);
    }
  }

 private:
  // Runs the part unless someone has claimed it already.
  void try_part(unsigned part) {
    if (claimed_[part].exchange(true, std::memory_order_acq_rel)) return;
    uint64_t first = 0;
    uint64_t last = 0;
    part_range(launch_->blocks, participants_, part, &first, &last);
    if (first < last) run_range(*launch_, range_, args_, first, last);
    if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
  }

  void work(unsigned part) {
    uint64_t seen = 0;
    for (;;) {
      const auto published = [&] { return generation_.load(std::memory_order_acquire) != seen; };
      if (!spin_until(published)) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, published);
      }
      seen = generation_.load(std::memory_order_acquire);
      if (stop_) return;
      try_part(part);
    }
  }

  const unsigned participants_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<uint64_t> generation_{0};
  std::unique_ptr<std::atomic<bool>[]> claimed_;
  std::atomic<unsigned> unfinished_{0};
  bool stop_ = false;
  // The current job; written under mutex_ while no range is unclaimed.
  Launch* launch_ = nullptr;
  BlockRange range_ = nullptr;
  const void* args_ = nullptr;
};

}  // namespace

void run_on_pool(Launch& launch, BlockRange range, const void* args) {
  const unsigned threads = settings().threads;
  const uint64_t kernel_threads = launch.blocks * launch.block.x * launch.block.y * launch.block.z;
  if (threads == 1 || launch.blocks == 1 || kernel_threads <= kSerialThreads) {
    run_range(launch, range, args, 0, launch.blocks);
    return;
  }
  static Pool pool(threads);
  pool.run(launch, range, args);
}

}  // namespace cpu_runtime::detail
