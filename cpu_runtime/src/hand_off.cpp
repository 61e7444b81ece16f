#include "hand_off.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "cancellation.h"
#include "device_limits.h"
#include "pool.h"

namespace cpu_runtime::detail {
namespace {

struct Handed {
  const ThreadRange* threads;
  BlockSpan blocks;
};

// The threads that run ranges handed on: made when none is idle, then kept, idle, for the next.
// At most one a block of a grid the device holds at once is busy, so there are never more of
// them than the device reports it holds blocks. Never destroyed: threads end while the process
// exits.
struct HandOffs {
  std::mutex lock;
  std::condition_variable work;  // a range to run
  std::condition_variable done;  // a range has ended
  std::vector<Handed> ranges;
  unsigned idle = 0;
};
HandOffs* hand_offs = new HandOffs;

[[noreturn]] void run_handed_on(void*) {
  HandOffs& h = *hand_offs;
  for (;;) {
    Handed handed;
    {
      std::unique_lock<std::mutex> lock(h.lock);
      ++h.idle;
      h.work.wait(lock, [&] { return !h.ranges.empty(); });
      --h.idle;
      handed = h.ranges.back();
      h.ranges.pop_back();
    }
    run_range(*handed.threads, handed.blocks.first, handed.blocks.last);
    // The launch, whose run this is, may end as soon as the count reaches zero; under the lock, so
    // that a launch that waits sees it or is woken.
    std::lock_guard<std::mutex> lock(h.lock);
    if (handed.threads->run->handed_on.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      h.done.notify_all();
    }
  }
}

// What cudaGetDeviceProperties reports: multiProcessorCount (one per worker) times
// maxBlocksPerMultiProcessor.
uint64_t resident_blocks() { return uint64_t{participants()} * kBlocksPerWorker; }

}  // namespace

bool held_at_once(const Launch& launch) { return launch.blocks <= resident_blocks(); }

void run_range(const ThreadRange& threads, uint64_t first, uint64_t last) {
  KernelFault fault;
  if (!run_catching_faults(threads.run->blocks, threads, first, last, &fault) &&
      !threads.launch->faulted.exchange(true)) {
    *threads.run->fault = fault;
  }
}

bool hand_on(const ThreadRange& threads, BlockSpan rest) {
  if (threads.run == nullptr || !held_at_once(*threads.launch)) return false;
  HandOffs& h = *hand_offs;
  std::lock_guard<std::mutex> lock(h.lock);
  // Each idle thread takes one of the ranges waiting.
  if (h.idle <= h.ranges.size() && !start_runtime_thread(run_handed_on, nullptr)) return false;
  threads.run->handed_on.fetch_add(1, std::memory_order_relaxed);
  h.ranges.push_back({&threads, rest});
  h.work.notify_one();
  return true;
}

void wait_for_handed_on(LaunchRun& run) {
  // Each range was handed on, and counted, before the part or range that handed it on ended.
  const auto ended = [&] { return run.handed_on.load(std::memory_order_acquire) == 0; };
  if (ended()) return;
  HandOffs& h = *hand_offs;
  const NoCancellation until_every_range_ended;
  std::unique_lock<std::mutex> lock(h.lock);
  h.done.wait(lock, ended);
}

void forget_hand_off_threads_after_fork() {
  // The parent's stay allocated, and reachable: their memory is the child's copy, with no threads
  // behind it.
  static std::vector<HandOffs*>& forgotten = *new std::vector<HandOffs*>;
  forgotten.push_back(hand_offs);
  hand_offs = new HandOffs;
}

}  // namespace cpu_runtime::detail
