// The watchdog: one thread for the runtime that looks at every processor thread running kernel
// code each few milliseconds, and interrupts one that has made no progress since its last look
// (a block that runs as the loop and is not done; a thread of a taken-over block that has not
// given way, waited or returned) with a signal. The interrupted thread then gives way to its
// block's other threads, or, when none of them can run and it has not given way for longer than
// the settings' timeout, its launch times out (block.cpp). It sleeps while no kernel code runs.
// Not under ThreadSanitizer, which delivers a signal only at a call of its own.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

namespace cpu_runtime::detail {

// Above zero while the calling processor thread is in the runtime, whose state a thread that
// gave way in the middle would leave half-changed: the watchdog's signal does nothing then.
inline thread_local unsigned runtime_depth = 0;

struct InRuntime {
  InRuntime() { ++runtime_depth; }
  ~InRuntime() { --runtime_depth; }
  InRuntime(const InRuntime&) = delete;
  InRuntime& operator=(const InRuntime&) = delete;
};

// The calling processor thread's count of progress, which the watchdog watches: each range of
// blocks and each switch between a block's threads adds one.
std::atomic<uint64_t>& progress_count();

inline void note_progress(std::atomic<uint64_t>& count) {
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Another count of the calling thread's, which the watchdog adds to it (null: none), set while the
// thread runs a range: the switches between the threads of its blocks, kept where a switch finds
// it at once.
void watch_turns(const std::atomic<uint64_t>* turns);

// While one lives, the calling thread runs a range of blocks, which the watchdog watches.
class WatchedRange {
 public:
  WatchedRange();
  ~WatchedRange();
  WatchedRange(const WatchedRange&) = delete;
  WatchedRange& operator=(const WatchedRange&) = delete;
};

// The signal the watchdog sends, which kernel code must be able to take: ignored by default and
// seldom used by programs, so a stray one harms nothing.
constexpr int kWatchdogSignal = SIGURG;

// Whether a fault signal is the system's word that the watchdog's signal could not be delivered
// to the calling thread: its stack had no room for the signal's frame (a kernel thread deep in
// its fiber's stack). Nothing happened to the thread, which goes on when the handler returns;
// a real fault there would recur and be reported then.
bool watchdog_signal_undelivered(int signal, const siginfo_t* info);

// Before a fork, once no launch runs: the watchdog ends, so that no child inherits a record of
// it (the sanitizers' would stop at exit for a thread that is not there). The next range of
// either process starts it again.
void end_watchdog_before_fork();

}  // namespace cpu_runtime::detail
