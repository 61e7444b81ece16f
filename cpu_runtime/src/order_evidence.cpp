#include "order_evidence.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>

#include "trace.h"

namespace cpu_runtime::detail {
namespace {

// How many threads on either side of a thread the search tries, to find one whose writes
// change what that thread writes.
constexpr uint64_t kInfluenceReach = 4;

// A kernel thread by its coordinates.
struct Thread {
  uint3 block;
  uint3 thread;
};

bool same(const uint3& a, const uint3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool same(const Thread& a, const Thread& b) {
  return same(a.block, b.block) && same(a.thread, b.thread);
}

std::string text(const std::optional<Thread>& t) {
  return t ? thread_text(t->block, t->thread) : "no thread";
}

// Threads counted block by block, x fastest.
uint64_t index_of(const Launch& launch, const Thread& t) {
  return linear(t.block, launch.grid) * threads_per_block(launch) + linear(t.thread, launch.block);
}

Thread nth_thread(const Launch& launch, uint64_t n) {
  const uint64_t per_block = threads_per_block(launch);
  return {block_coordinates(n / per_block, launch.grid),
          block_coordinates(n % per_block, launch.block)};
}

// Calls blocks(first, last) over the launch's blocks, one at a time and last first when it is
// reversed; stops at the first that returns false, and returns what the last one did.
template <typename Blocks>
bool in_block_order(const Launch& launch, Blocks blocks) {
  if (!launch.reversed) return blocks(uint64_t{0}, launch.blocks);
  for (uint64_t b = launch.blocks; b-- > 0;) {
    if (!blocks(b, b + 1)) return false;
  }
  return true;
}

// Follows a traced run: the last thread that changed the watched bytes, and the blocks whose
// threads waited for each other (at a barrier or in a warp function: the run announces a thread
// again each time it resumes). With `only` set, that one thread runs alone.
struct Watch final : Tracer {
  Watch(const Launch& launch, const Element& e)
      : launch(launch), bytes(e.start), seen(e.start, e.start + e.size) {}
  bool next(uint3 block, uint3 thread) override {
    current = {block, thread};
    const uint64_t b = linear(block, launch.grid);
    if (b != block_running) {
      block_running = b;
      announced.assign(threads_per_block(launch), false);
    }
    const uint64_t t = linear(thread, launch.block);
    if (announced[t]) waited.insert(b);
    announced[t] = true;
    return !only || same(*only, current);
  }
  bool after() override {
    if (!std::equal(seen.begin(), seen.end(), bytes)) {
      seen.assign(bytes, bytes + seen.size());
      last = current;
    }
    return true;
  }
  const Launch& launch;
  const unsigned char* bytes;
  std::vector<unsigned char> seen;
  std::optional<Thread> only;
  Thread current = {};
  std::optional<Thread> last;
  uint64_t block_running = UINT64_MAX;
  std::vector<bool> announced;
  std::set<uint64_t> waited;
};

// The last thread that changes the element in a traced run from the memory before the launch,
// and whether the threads of its block waited for each other.
struct Writer {
  std::optional<Thread> thread;
  bool block_waits;
};

Writer last_writer(Launch& launch, const KernelRun& run, const std::vector<Region>& regions,
                   const Element& e, bool reversed) {
  put_back(regions, &Region::before);
  Watch watch(launch, e);
  launch.reversed = reversed;
  in_block_order(launch, [&](uint64_t first, uint64_t last) {
    return trace_run(watch, run, launch, first, last);
  });
  launch.reversed = false;
  const bool waits =
      watch.last.has_value() && watch.waited.count(linear(watch.last->block, launch.grid)) != 0;
  return {watch.last, waits};
}

// What the element holds once the threads have run, one after another, from the memory before
// the launch.
std::vector<unsigned char> after_threads(Launch& launch, const KernelRun& run,
                                         const std::vector<Region>& regions, const Element& e,
                                         std::initializer_list<Thread> threads) {
  put_back(regions, &Region::before);
  Watch watch(launch, e);
  for (const Thread& t : threads) {
    watch.only = t;
    const uint64_t b = linear(t.block, launch.grid);
    trace_run(watch, run, launch, b, b + 1);
  }
  return std::vector<unsigned char>(e.start, e.start + e.size);
}

// A thread near `writer` whose writes, made before it runs, change what it writes there. Only
// threads that no barrier orders with the writer: those of other blocks first, and those of its
// own block only when its threads never wait for each other (running one to completion before
// the writer ignores the barriers between them).
std::optional<Thread> influence(Launch& launch, const KernelRun& run,
                                const std::vector<Region>& regions, const Element& e,
                                const Writer& writer) {
  const Thread w = *writer.thread;
  const std::vector<unsigned char> alone = after_threads(launch, run, regions, e, {w});
  const uint64_t n = index_of(launch, w);
  const uint64_t total = launch.blocks * threads_per_block(launch);
  for (const bool own_block : {false, true}) {
    if (own_block && writer.block_waits) break;
    for (uint64_t step = 1; step <= kInfluenceReach; ++step) {
      for (const bool below : {true, false}) {
        if (below ? n < step : n + step >= total) continue;
        const Thread other = nth_thread(launch, below ? n - step : n + step);
        if (same(other.block, w.block) != own_block) continue;
        if (after_threads(launch, run, regions, e, {other, w}) != alone) return other;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string order_evidence(Device& d, Launch& launch, const KernelRun& run,
                           const std::vector<Region>& regions, const Spot& s) {
  const Element e = element_at(run, s);
  const Writer forward = last_writer(launch, run, regions, e, false);
  const Writer backward = last_writer(launch, run, regions, e, true);
  std::string result = where(d, run, s) + " is written last by ";
  if (forward.thread && backward.thread && same(*forward.thread, *backward.thread)) {
    result += text(forward.thread) + " in both orders";
  } else {
    result += text(forward.thread) + " in index order and by " + text(backward.thread) +
              " in reverse order";
    if (forward.thread.has_value() == backward.thread.has_value()) return result;
  }
  const std::optional<Thread> other =
      influence(launch, run, regions, e, forward.thread ? forward : backward);
  return result + (other ? ", whose result changes with what " + text(other) + " writes"
                         : ", whose result depends on memory that other threads write");
}

}  // namespace cpu_runtime::detail
