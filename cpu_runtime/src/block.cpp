#include "block.h"

#include <vector>

#include "fault.h"
#include "fiber.h"
#include "warp.h"

namespace cpu_runtime::detail {
namespace {

enum class Wait : unsigned char { kNone, kBarrier, kWarp, kReturned };

struct KernelThread {
  Wait wait = Wait::kNone;
  unsigned generation = 0;  // of the barrier it waits at
  // The ring of the threads that have not returned, in index order.
  unsigned previous = 0;
  unsigned next = 0;
  Fiber* fiber = nullptr;
  WarpLane lane = {};  // its call of a warp function, then its result in lane.value
};

struct Block {
  bool active = false;
  bool reversed = false;  // the launch's order, and whether its run is traced, at hand
  bool traced = false;
  uint3 index = {};
  unsigned running = 0;
  unsigned live = 0;  // threads that have not returned
  unsigned at_barrier = 0;
  unsigned held = 0;  // predicates that held at the barrier waited at
  unsigned generation = 0;
  // Of the last two barriers: a thread resumes from one before the next can complete.
  BarrierResult results[2] = {};
  Fiber* home = nullptr;
  std::vector<KernelThread> threads;
  // Per warp: the lanes waiting in a warp function, and those that returned or do not exist.
  std::vector<uint32_t> waiting;
  std::vector<uint32_t> gone;
  // The same when the last barrier completed (or the block was taken over): what __activemask
  // gives, the same in whatever order the threads between two barriers run, as the lanes of a
  // warp that run from one barrier to the next together on a GPU.
  std::vector<uint32_t> gone_since_barrier;
};

thread_local const ThreadRange* range = nullptr;
thread_local Block* block = nullptr;

struct BlockOwner {
  ~BlockOwner() {
    delete block;
    block = nullptr;
  }
};

[[gnu::noinline]] void make_block() {
  thread_local BlockOwner owner;
  block = new Block;
}

inline Block& this_block() {
  if (block == nullptr) make_block();
  return *block;
}

unsigned linear(const uint3& t, const dim3& d) { return (t.z * d.y + t.y) * d.x + t.x; }

// Divisions cost more than a thread's wait at a barrier: one-dimensional blocks need none.
uint3 coordinates(unsigned k, const dim3& d) {
  if (d.y == 1 && d.z == 1) return {k, 0, 0};
  return {k % d.x, k / d.x % d.y, k / (d.x * d.y)};
}

// The thread after k in the order the block runs in.
inline unsigned after(const Block& b, unsigned k) {
  return b.reversed ? b.threads[k].previous : b.threads[k].next;
}

[[noreturn, gnu::noinline, gnu::cold]] void abort_block(Stop stop, const Block& b) {
  KernelFault f;
  f.stop = stop;
  f.at_barrier = b.at_barrier;
  f.in_warp = b.live - b.at_barrier;
  abort_kernel(f);
}

// Leaves the running thread, which waits or has returned, for the next one in order that can
// run, or for the home fiber once every thread has returned; returns when it is resumed.
inline void run_next(Block& b) {
  const unsigned self = b.running;
  if (b.traced && !traced_thread_clean()) abort_block(Stop::kSlack, b);
  if (b.live == 0) {
    if (b.threads[self].fiber != b.home) switch_fiber(b.threads[self].fiber, b.home);
    return;
  }
  const unsigned first = after(b, self);
  unsigned k = first;
  while (b.threads[k].wait != Wait::kNone) {
    k = after(b, k);
    if (k == first) abort_block(Stop::kStuck, b);
  }
  if (k == self) return;
  if (b.traced) trace_thread(b.index, coordinates(k, range->launch->block));
  b.running = k;
  prefetch_stack(b.threads[after(b, k)].fiber);
  switch_fiber(b.threads[self].fiber, b.threads[k].fiber);
}

void complete_barrier(Block& b) {
  b.gone_since_barrier = b.gone;
  b.results[b.generation & 1] = {b.held, b.at_barrier};
  ++b.generation;
  b.held = 0;
  b.at_barrier = 0;
  for (KernelThread& t : b.threads) {
    if (t.wait == Wait::kBarrier) t.wait = Wait::kNone;
  }
}

// The lanes of warp w that are in a given state.
uint32_t lanes_where(const Block& b, unsigned w, bool (*in)(const KernelThread&)) {
  uint32_t set = 0;
  for (unsigned k = w * 32; k < b.threads.size() && k < w * 32 + 32; ++k) {
    if (in(b.threads[k])) set |= 1u << (k % 32);
  }
  return set;
}

// Completes the calls of warp w whose lanes have all called, or returned. The lanes that form a
// coalesced group are those at that call once every other lane has called another, returned or
// reached a barrier (where it cannot be waiting for them).
void release_warp(Block& b, unsigned w) {
  KernelThread* lanes = &b.threads[w * 32];
  uint32_t pending = b.waiting[w];
  while (pending != 0) {
    const WarpCall& first = lanes[__builtin_ctz(pending)].lane.call;
    const uint32_t mask = first.mask;
    uint32_t group = mask & b.waiting[w];
    uint32_t settled = b.waiting[w] | b.gone[w];
    if (first.op == WarpOp::kCoalesce) {
      group &= lanes_where(b, w, [](const KernelThread& t) {
        return t.wait == Wait::kWarp && t.lane.call.op == WarpOp::kCoalesce;
      });
      settled |= lanes_where(b, w, [](const KernelThread& t) { return t.wait == Wait::kBarrier; });
    }
    pending &= ~group;
    if ((mask & ~settled) != 0) continue;
    WarpLane calls[32];
    uint64_t results[32];
    for (unsigned k = 0; k < 32; ++k) {
      if (group >> k & 1) calls[k] = lanes[k].lane;
    }
    warp_results(calls, group, results);
    for (unsigned k = 0; k < 32; ++k) {
      if (!(group >> k & 1)) continue;
      lanes[k].lane.value = results[k];
      lanes[k].wait = Wait::kNone;
    }
    b.waiting[w] &= ~group;
  }
}

void thread_returned(Block& b) {
  KernelThread& me = b.threads[b.running];
  me.wait = Wait::kReturned;
  b.threads[me.previous].next = me.next;
  b.threads[me.next].previous = me.previous;
  --b.live;
  b.gone[b.running / 32] |= 1u << (b.running % 32);
  if (b.live > 0 && b.at_barrier == b.live) complete_barrier(b);
  if (b.waiting[b.running / 32] != 0) release_warp(b, b.running / 32);
  run_next(b);
}

// Where each fiber starts: it runs the block's threads that it is given, one after another.
void fiber_main() {
  for (;;) {
    Block& b = *block;
    range->entry(range->args, *range->launch, b.index,
                 coordinates(b.running, range->launch->block));
    thread_returned(b);
  }
}

// The first barrier or warp function of a block, called by thread t on the home fiber: the
// threads before it (after it, when the block runs reversed) have returned, the others will run
// on fibers of their own.
[[gnu::noinline]] void take_over(Block& b, const uint3& index, const uint3& thread) {
  const dim3 d = range->launch->block;
  const unsigned n = d.x * d.y * d.z;
  const unsigned t = linear(thread, d);
  const bool reversed = range->launch->reversed;
  const unsigned lo = reversed ? 0 : t;
  const unsigned hi = reversed ? t : n - 1;
  b.threads.assign(n, KernelThread{});
  b.waiting.assign((n + 31) / 32, 0);
  b.gone.assign((n + 31) / 32, 0);
  if (n % 32 != 0) b.gone.back() = ~0u << (n % 32);
  b.home = home_fiber();
  b.reversed = reversed;
  b.traced = range->traced;
  b.index = index;
  b.running = t;
  b.live = hi - lo + 1;
  b.at_barrier = 0;
  b.held = 0;
  b.generation = 0;
  for (unsigned k = 0; k < n; ++k) {
    KernelThread& k_thread = b.threads[k];
    if (k < lo || k > hi) {
      k_thread.wait = Wait::kReturned;
      b.gone[k / 32] |= 1u << (k % 32);
      continue;
    }
    k_thread.next = k == hi ? lo : k + 1;
    k_thread.previous = k == lo ? hi : k - 1;
    k_thread.fiber = k == t ? b.home : pooled_fiber(k, fiber_main);
    if (k_thread.fiber == nullptr) abort_block(Stop::kNoStack, b);
  }
  b.gone_since_barrier = b.gone;
  b.active = true;
}

inline Block& taken_block(const uint3& index, const uint3& thread) {
  Block& b = this_block();
  if (!b.active) take_over(b, index, thread);
  return b;
}

}  // namespace

void enter_range(const ThreadRange* r) { range = r; }

void abandon_block() {
  if (block != nullptr) block->active = false;
  abandon_fibers();
}

BarrierResult wait_at_barrier(uint3 index, uint3 thread, bool held) {
  Block& b = taken_block(index, thread);
  KernelThread& me = b.threads[b.running];
  me.wait = Wait::kBarrier;
  me.generation = b.generation;
  ++b.at_barrier;
  b.held += held;
  if (b.at_barrier == b.live) complete_barrier(b);
  if (b.waiting[b.running / 32] != 0) release_warp(b, b.running / 32);  // a coalesced group
  run_next(b);
  return b.results[me.generation & 1];
}

uint64_t wait_in_warp(uint3 index, uint3 thread, WarpCall call, uint64_t value) {
  Block& b = taken_block(index, thread);
  const unsigned w = b.running / 32;
  KernelThread& me = b.threads[b.running];
  call.mask |= 1u << (b.running % 32);  // a lane always waits for itself
  me.wait = Wait::kWarp;
  me.lane = {call, value};
  b.waiting[w] |= 1u << (b.running % 32);
  release_warp(b, w);
  run_next(b);
  return me.lane.value;
}

unsigned active_lanes(uint3 index, uint3 thread) {
  const Block& b = taken_block(index, thread);
  return ~b.gone_since_barrier[b.running / 32];
}

void finish_block() {
  Block& b = *block;
  thread_returned(b);  // the home thread's; returns once every thread has
  b.active = false;
}

}  // namespace cpu_runtime::detail
