#include "block.h"

#include <pthread.h>

#include <chrono>
#include <vector>

#include "fault.h"
#include "fiber.h"
#include "hand_off.h"
#include "settings.h"
#include "trace.h"
#include "warp.h"
#include "watchdog.h"

namespace cpu_runtime::detail {
namespace {

// kYield: gave way, and can run again at once.
enum class Wait : unsigned char { kNone, kYield, kBarrier, kWarp, kReturned };

struct KernelThread {
  Wait wait = Wait::kNone;
  Fiber* fiber = nullptr;
  WarpLane lane = {};  // its call of a warp function, then its result in lane.value
};

struct Ready {
  Fiber* fiber;
  unsigned thread;
};

struct Block {
  bool active = false;
  bool reversed = false;  // the launch's order, and whether its run is traced, at hand
  bool traced = false;
  uint3 index = {};
  unsigned running = 0;
  Fiber* running_fiber = nullptr;
  unsigned live = 0;  // threads that have not returned
  unsigned at_barrier = 0;
  unsigned held = 0;  // predicates that held at the barrier waited at
  unsigned generation = 0;
  // Of the last two barriers: a thread resumes from one before the next can complete.
  BarrierResult results[2] = {};
  int cancel_state = PTHREAD_CANCEL_ENABLE;  // the host thread's, given back when the block ends
  int64_t timeout_ns = 0;
  std::atomic<uint64_t> turns{0};  // switches between its threads, which the watchdog reads
  Fiber* home = nullptr;
  std::vector<KernelThread> threads;
  // The threads that can run, other than the running one, first to run first: a ring of a
  // power of two at least the block's size, so the scheduler never looks at a waiting thread.
  // Each entry holds the thread's fiber, so that a switch loads the stack it resumes from the
  // entry it pops.
  std::vector<Ready> ready;
  unsigned ready_mask = 0;
  unsigned first_ready = 0;
  unsigned ready_count = 0;
  // Per warp: the lanes waiting in a warp function, those of them in __activemask, and those
  // that returned or do not exist.
  std::vector<uint32_t> waiting;
  std::vector<uint32_t> at_site;
  std::vector<uint32_t> gone;
  unsigned lanes_at_sites = 0;  // of the whole block, so that a barrier looks at no warp's
};

// Of the block that the processor thread runs: the turns given way, and of the last of them,
// those given way in a row with no other turn between (each such turn has the same difference of
// turns and turns given way). Apart from the block, whose fields a barrier touches.
struct GivenWay {
  uint64_t turns = 0;
  uint64_t row_key = 0;
  unsigned in_a_row = 0;
};
thread_local GivenWay given_way;

thread_local const ThreadRange* range = nullptr;
thread_local BlockSpan* blocks = nullptr;  // the range's, which its executor loop reads
thread_local Block* block = nullptr;

struct BlockOwner {
  ~BlockOwner() {
    watch_turns(nullptr);
    delete block;
    block = nullptr;
  }
};

[[gnu::noinline]] void make_block() {
  thread_local BlockOwner owner;
  block = new Block;
  watch_turns(&block->turns);
}

inline Block& this_block() {
  if (block == nullptr) make_block();
  return *block;
}

// Divisions cost more than a thread's wait at a barrier: one-dimensional blocks need none.
uint3 coordinates(unsigned k, const dim3& d) {
  if (d.y == 1 && d.z == 1) return {k, 0, 0};
  return {k % d.x, k / d.x % d.y, k / (d.x * d.y)};
}

inline void make_ready(Block& b, unsigned k) {
  b.ready[(b.first_ready + b.ready_count++) & b.ready_mask] = {b.threads[k].fiber, k};
}

// Calls f(k) for each thread k of [0, n) in the order the block runs in.
template <typename F>
inline void in_order(const Block& b, unsigned n, F f) {
  const bool reversed = b.reversed;  // read once: f's stores could be to any field
  for (unsigned j = 0; j < n; ++j) f(reversed ? n - 1 - j : j);
}

[[noreturn, gnu::noinline, gnu::cold]] void abort_block(Stop stop, const Block& b) {
  KernelFault f;
  f.stop = stop;
  f.at_barrier = b.at_barrier;
  f.in_warp = b.live - b.at_barrier;
  f.thread = coordinates(b.running, range->launch->block);
  abort_kernel(f);
}

// Once no thread can run: the home fiber goes on if every thread has returned, else none can.
[[gnu::noinline]] void run_home(Block& b) {
  if (b.live != 0) abort_block(Stop::kStuck, b);
  if (b.running_fiber != b.home) switch_fiber(b.running_fiber, b.home);
}

// The traced run's checks: of the thread that stops, and of the thread that runs next.
[[gnu::noinline, gnu::cold]] void check_traced_thread(const Block& b) {
  if (!traced_thread_clean()) abort_block(Stop::kSlack, b);
}
[[gnu::noinline, gnu::cold]] void trace_next_thread(const Block& b, unsigned k) {
  trace_thread(b.index, coordinates(k, range->launch->block));
}

// Leaves the running thread, which waits, gave way or has returned, for the first that can run,
// or for the home fiber once every thread has returned; returns when it is resumed.
inline void run_next(Block& b) {
  note_progress(b.turns);
  if (b.traced) check_traced_thread(b);
  if (b.ready_count == 0) {
    run_home(b);
    return;
  }
  const Ready next = b.ready[b.first_ready++ & b.ready_mask];
  --b.ready_count;
  if (next.thread == b.running) return;  // it gave way, to nobody
  if (b.traced) trace_next_thread(b, next.thread);
  b.running = next.thread;
  Fiber* const from = b.running_fiber;
  b.running_fiber = next.fiber;
  // A block's stacks do not all stay in the first-level cache: each switch fetches the next one's.
  if (b.ready_count != 0) prefetch_resume(b.ready[b.first_ready & b.ready_mask].fiber);
  switch_fiber(from, next.fiber);
}

// Queues the block's threads k for which takes(thread, k) holds, in the order the block runs in.
// The ring's end stays in a register: the stores of a thread's wait could be to any field.
template <typename Takes>
void make_ready_in_order(Block& b, Takes takes) {
  KernelThread* const threads = b.threads.data();
  Ready* const ring = b.ready.data();
  const unsigned mask = b.ready_mask;
  unsigned end = b.first_ready + b.ready_count;
  in_order(b, static_cast<unsigned>(b.threads.size()), [&](unsigned k) {
    if (takes(threads[k], k)) ring[end++ & mask] = {threads[k].fiber, k};
  });
  b.ready_count = end - b.first_ready;
}

void complete_barrier(Block& b) {
  b.results[b.generation & 1] = {b.held, b.at_barrier};
  ++b.generation;
  b.held = 0;
  b.at_barrier = 0;
  make_ready_in_order(b, [](KernelThread& thread, unsigned) {
    if (thread.wait != Wait::kBarrier) return false;
    thread.wait = Wait::kNone;
    return true;
  });
}

// Lane k of warp w, with its call's result.
void resume(Block& b, unsigned w, unsigned k, uint64_t value) {
  KernelThread& t = b.threads[w * 32 + k];
  t.lane.value = value;
  t.wait = Wait::kNone;
  make_ready(b, w * 32 + k);
}

// Whether no lane of warp w can run: each has returned or waits, so none can join a call.
bool warp_settled(const Block& b, unsigned w) {
  const KernelThread* lanes = &b.threads[w * 32];
  for (unsigned k = 0; k < 32; ++k) {
    if (!(b.gone[w] >> k & 1) && lanes[k].wait == Wait::kNone) return false;
  }
  return true;
}

// The lanes in __activemask once warp w has settled: each gets the lanes that called it from the
// same place, the warp's lanes that reach that call together.
void release_sites(Block& b, unsigned w) {
  if (b.at_site[w] == 0 || !warp_settled(b, w)) return;
  KernelThread* lanes = &b.threads[w * 32];
  while (b.at_site[w] != 0) {
    const uint64_t site = lanes[__builtin_ctz(b.at_site[w])].lane.value;
    uint32_t together = 0;
    for (uint32_t m = b.at_site[w]; m != 0; m &= m - 1) {
      if (lanes[__builtin_ctz(m)].lane.value == site) together |= 1u << __builtin_ctz(m);
    }
    in_order(b, 32, [&](unsigned k) {
      if (together >> k & 1) resume(b, w, k, together);
    });
    b.at_site[w] &= ~together;
    b.lanes_at_sites -= static_cast<unsigned>(__builtin_popcount(together));
    b.waiting[w] &= ~together;
  }
}

// Completes the calls of warp w whose lanes have all called a warp function, or returned; then
// those of __activemask, if the warp has settled.
void release_warp(Block& b, unsigned w) {
  KernelThread* lanes = &b.threads[w * 32];
  uint32_t pending = b.waiting[w] & ~b.at_site[w];
  while (pending != 0) {
    const uint32_t called = b.waiting[w] & ~b.at_site[w];  // less the groups released
    const uint32_t mask = lanes[__builtin_ctz(pending)].lane.call.mask;
    const uint32_t group = mask & called;
    pending &= ~group;
    if ((mask & ~(called | b.gone[w])) != 0) continue;
    WarpLane calls[32];
    uint64_t results[32];
    for (unsigned k = 0; k < 32; ++k) {
      if (group >> k & 1) calls[k] = lanes[k].lane;
    }
    warp_results(calls, group, results);
    in_order(b, 32, [&](unsigned k) {
      if (group >> k & 1) resume(b, w, k, results[k]);
    });
    b.waiting[w] &= ~group;
  }
  release_sites(b, w);
}

// Once every thread of the block that can run has given way, the block waits for memory that
// none of its threads will write: as a GPU runs every block of a grid it holds at once, the
// blocks of the range not yet begun run meanwhile, on another processor thread. A traced run,
// whose blocks run one after another on this thread, cannot: it ends where its tracer lets it.
void hand_on_rest(const Block& b) {
  BlockSpan& s = *blocks;
  const uint64_t current = running_block.load(std::memory_order_relaxed);
  const bool reversed = b.reversed;
  const BlockSpan rest = reversed ? BlockSpan{s.first, current} : BlockSpan{current + 1, s.last};
  if (rest.first >= rest.last) return;
  if (range->traced && held_at_once(*range->launch) && traced_run_ends_for_later_blocks()) {
    abort_block(Stop::kWaitsForLater, b);
  }
  if (!hand_on(*range, rest)) return;
  if (reversed) {
    s.first = current;
  } else {
    s.last = current + 1;
  }
}

// The running thread gives way: it runs again after the threads that can run now. A lane that
// polls is at a place of its own, so the lanes in __activemask need not wait for it; one that the
// watchdog interrupted may be on its way to their call, so it counts as running.
void yield_turn(Block& b, bool polls) {
  KernelThread& me = b.threads[b.running];
  // Each turn given way ends in one switch: only another turn between changes the difference.
  GivenWay& g = given_way;
  const uint64_t key = b.turns.load(std::memory_order_relaxed) - g.turns++;
  g.in_a_row = key == g.row_key ? g.in_a_row + 1 : 1;
  g.row_key = key;
  if (g.in_a_row > b.ready_count) {
    g.in_a_row = 0;
    hand_on_rest(b);
  }
  make_ready(b, b.running);
  if (polls) {
    me.wait = Wait::kYield;
    if (b.lanes_at_sites != 0) release_sites(b, b.running / 32);
  }
  run_next(b);
  me.wait = Wait::kNone;
}

int64_t timeout_ns() { return int64_t{settings().timeout_seconds} * 1000000000; }

void thread_returned(Block& b) {
  KernelThread& me = b.threads[b.running];
  me.wait = Wait::kReturned;
  --b.live;
  b.gone[b.running / 32] |= 1u << (b.running % 32);
  if (b.live > 0 && b.at_barrier == b.live) complete_barrier(b);
  if (b.waiting[b.running / 32] != 0) release_warp(b, b.running / 32);
  run_next(b);
}

// A block's threads may be cancelled nowhere while it runs on fibers: the stack that
// cancellation unwinds may be a fiber's, which does not lead back to the thread's start.
void hold_off_cancellation(Block& b) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &b.cancel_state);
}
void allow_cancellation(const Block& b) { pthread_setcancelstate(b.cancel_state, nullptr); }

// Where each fiber starts: the kernel's entry runs the block's threads that it is given, one
// after another.
void fiber_main() {
  --runtime_depth;  // it was switched to from the runtime
  const Block& b = *block;
  range->entry(range->args, *range->launch, b.index, coordinates(b.running, range->launch->block));
}

}  // namespace

void enter_range(const ThreadRange* r, BlockSpan* s) {
  range = r;
  blocks = s;
  // A run of polls is of one launch: a later one may poll the same address, freed and allocated
  // again, from the same coordinates.
  poll_run = {};
}

void abandon_block() {
  if (block != nullptr && block->active) {
    block->active = false;
    allow_cancellation(*block);
  }
  abandon_fibers();
}

// The first barrier or warp function of a block, called by thread t on the home fiber: the
// threads before it (after it, when the block runs reversed) have returned, the others will run
// on fibers of their own.
void take_over_block(uint3 index, uint3 thread) {
  const InRuntime in_runtime;
  Block& b = this_block();
  const dim3 d = range->launch->block;
  const unsigned n = d.x * d.y * d.z;
  const auto t = static_cast<unsigned>(linear(thread, d));
  const bool reversed = range->launch->reversed;
  const unsigned lo = reversed ? 0 : t;
  const unsigned hi = reversed ? t : n - 1;
  b.threads.resize(n);  // each thread's wait and fiber are set below, the rest when it waits
  unsigned capacity = 1;
  while (capacity < n) capacity *= 2;
  b.ready.resize(capacity);
  b.ready_mask = capacity - 1;
  b.first_ready = 0;
  b.ready_count = 0;
  b.waiting.assign((n + 31) / 32, 0);
  b.at_site.assign((n + 31) / 32, 0);
  b.lanes_at_sites = 0;
  b.gone.assign((n + 31) / 32, 0);
  if (n % 32 != 0) b.gone.back() = ~0u << (n % 32);
  b.home = home_fiber();
  b.reversed = reversed;
  b.traced = range->traced;
  b.index = index;
  b.running = t;
  b.running_fiber = b.home;
  b.live = hi - lo + 1;
  b.at_barrier = 0;
  b.held = 0;
  b.generation = 0;
  b.timeout_ns = timeout_ns();
  given_way.in_a_row = 0;
  Fiber* const* fibers = hold_fibers(n, fiber_main);
  if (fibers == nullptr) abort_block(Stop::kNoStack, b);
  hold_off_cancellation(b);
  uint32_t* const gone = b.gone.data();
  Fiber* const home = b.home;
  make_ready_in_order(b, [=](KernelThread& thread, unsigned k) {
    if (k < lo || k > hi) {  // returned in the loop
      thread.wait = Wait::kReturned;
      gone[k / 32] |= 1u << (k % 32);
      return false;
    }
    thread.wait = Wait::kNone;
    thread.fiber = k == t ? home : fibers[k];
    return k != t;
  });
  b.active = true;
}

BarrierResult wait_at_barrier(bool held) {
  const InRuntime in_runtime;
  Block& b = *block;
  KernelThread& me = b.threads[b.running];
  const unsigned generation = b.generation;  // of the barrier it waits at
  me.wait = Wait::kBarrier;
  ++b.at_barrier;
  b.held += held;
  if (b.at_barrier == b.live) complete_barrier(b);
  if (b.lanes_at_sites != 0) release_sites(b, b.running / 32);
  run_next(b);
  return b.results[generation & 1];
}

uint64_t wait_in_warp(WarpCall call, uint64_t value) {
  const InRuntime in_runtime;
  Block& b = *block;
  const unsigned w = b.running / 32;
  KernelThread& me = b.threads[b.running];
  const uint32_t lane = 1u << (b.running % 32);
  call.mask |= lane;  // a lane always waits for itself
  me.wait = Wait::kWarp;
  me.lane = {call, value};
  b.waiting[w] |= lane;
  if (call.op == WarpOp::kActive) {
    b.at_site[w] |= lane;
    ++b.lanes_at_sites;
  }
  release_warp(b, w);
  run_next(b);
  return me.lane.value;
}

void give_way() {
  const InRuntime in_runtime;
  Block& b = *block;
  // What it waits for may be a block of another processor thread whose kernel code faulted.
  if (!range->traced && range->launch->faulted.load(std::memory_order_relaxed)) {
    abort_block(Stop::kElsewhere, b);
  }
  PollRun mine = poll_run;
  // Only a run of polls of one address is timed: a thread that polls several in turn may be
  // doing work.
  if (mine.count % kPollsBeforeGivingWay == 0) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (mine.count <= mine.given_way_at || mine.since == 0) {
      mine.since = now;
    } else if (now - mine.since > b.timeout_ns) {
      abort_block(Stop::kTimeout, b);
    }
    mine.given_way_at = mine.count;
  }
  yield_turn(b, true);
  poll_run = mine;  // the others' polls ran meanwhile
}

void watchdog_interrupt(int64_t stuck_ns) {
  if (!in_kernel_code() || runtime_depth != 0 || in_private_update || range == nullptr) return;
  if (block == nullptr || !block->active) {
    // The loop: which of its threads runs is not known, so none can give way.
    if (stuck_ns <= timeout_ns()) return;
    KernelFault f;
    f.stop = Stop::kHung;
    f.loop = true;
    abort_kernel(f);
  }
  Block& b = *block;
  const InRuntime in_runtime;
  if (b.ready_count == 0) {
    // It alone can run, and has made no progress since the watchdog's last look.
    hand_on_rest(b);
    if (stuck_ns > b.timeout_ns) abort_block(Stop::kHung, b);
    return;
  }
  const PollRun mine = poll_run;
  const unsigned me = b.running;
  yield_turn(b, false);
  poll_run = mine;
  range->set_thread(coordinates(me, range->launch->block));
}

NextThread next_thread_on_fiber() {
  const InRuntime in_runtime;
  Block& b = *block;
  thread_returned(b);
  return {b.index, coordinates(b.running, range->launch->block)};
}

void finish_block() {
  const InRuntime in_runtime;
  Block& b = *block;
  thread_returned(b);  // the home thread's; returns once every thread has
  b.active = false;
  allow_cancellation(b);
}

}  // namespace cpu_runtime::detail
