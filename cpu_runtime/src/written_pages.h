// Which of a checked launch's regions its runs write, found by the pages' protection: the
// regions are made read-only, and the first write to one faults; the fault handler copies the
// region as it was, makes it writable and has the instruction run again. So a launch copies what
// it writes, and an input that its kernel only reads is never copied.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace cpu_runtime::detail {

// Memory smaller than this costs less to copy than to protect and fault on. It is also the size
// of a huge page, on which protecting costs little: large device memory is asked to lie on them
// while the checking mode is on.
constexpr size_t kTrackedSize = size_t{2} << 20;

// A region whose writes are to be tracked: its bytes, the pages that hold them and nothing of
// anyone else's, and where its bytes go before its first write.
struct TrackedRegion {
  unsigned char* base;
  size_t size;
  unsigned char* pages;
  size_t pages_size;
  unsigned char* before;
};

// One region's pages while their writes are tracked.
struct WrittenPages {
  TrackedRegion region;
  bool protected_ = false;                    // false when they could not be
  std::atomic<unsigned char*> kept{nullptr};  // once set, where its bytes go too
  std::atomic<unsigned char> state{0};
  // The parts of its copy that the threads whose writes faulted have taken, and copied.
  std::atomic<size_t> parts_taken{0};
  std::atomic<size_t> parts_copied{0};
};

// Makes the pages of each region read-only and has the fault handler track them, one set at a
// time, until end_tracking. Returns their records, in order; a region whose pages could not be
// protected, or any when the program has a SIGSEGV handler of its own in the runtime's place,
// is not tracked.
WrittenPages* track_writes(const std::vector<TrackedRegion>& regions);

// Every tracked page writable again, and the records gone.
void end_tracking();

// Whether a tracked region has been written.
bool was_written(const WrittenPages& pages);

// For the fault handler: whether the signal is a write to a tracked page, which is now let
// through (the instruction runs again when the handler returns). Async-signal-safe.
bool let_tracked_write_through(int signal, const siginfo_t* info, const void* context);

}  // namespace cpu_runtime::detail
