#include "written_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cpu_relax.h"
#include "fault.h"
#include "fault_access.h"

namespace cpu_runtime::detail {
namespace {

// What a region is at: protected and never written, being copied by the threads whose writes
// faulted, copied and writable, or copied with its pages still protected (no memory was left
// for the kernel's record of the change).
enum : unsigned char { kProtected, kCopying, kWritten, kStuck };

// The copy of a region that faults is shared by the threads whose writes fault meanwhile, in
// parts of this size, as a large copy is shared by the workers.
constexpr size_t kPart = size_t{1} << 20;

std::unique_ptr<WrittenPages[]> records;
// What the fault handler reads: set once the records are made, cleared before they go.
std::atomic<WrittenPages*> published{nullptr};
std::atomic<size_t> published_count{0};

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

// The thread sanitizer takes a write for done before the instruction runs, and so before it
// faults: to it, the copy of what the write has not yet changed races with it. The protection
// orders the two, which it cannot see.
struct CopyBeforeTheWrite {
#if defined(__SANITIZE_THREAD__)
  CopyBeforeTheWrite() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
  ~CopyBeforeTheWrite() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
#endif
};

void copy_part(const WrittenPages& p, size_t first, size_t size) {
  const TrackedRegion& r = p.region;
  [[maybe_unused]] const CopyBeforeTheWrite unseen;
  std::memcpy(r.before + first, r.base + first, size);
  if (unsigned char* kept = p.kept.load()) std::memcpy(kept + first, r.base + first, size);
}

// The first write to a region: each thread whose write faults takes parts of its copy until
// none is left, and the one that copies the last lets writes through. While in the handler a
// thread holds off the watchdog's signal, so none gives way to another fiber of its block.
bool first_write(WrittenPages& p) {
  const TrackedRegion& r = p.region;
  unsigned char expected = kProtected;
  p.state.compare_exchange_strong(expected, kCopying);
  const size_t parts = (r.size + kPart - 1) / kPart;
  for (size_t k; p.state.load() == kCopying && (k = p.parts_taken.fetch_add(1)) < parts;) {
    const size_t first = k * kPart;
    copy_part(p, first, std::min(kPart, r.size - first));
    if (p.parts_copied.fetch_add(1) + 1 < parts) continue;
    const int saved_errno = errno;
    const bool writable = mprotect(r.pages, r.pages_size, PROT_READ | PROT_WRITE) == 0;
    errno = saved_errno;
    p.state.store(writable ? kWritten : kStuck);
  }
  unsigned char now;
  while ((now = p.state.load()) == kCopying) cpu_relax();
  return now == kWritten;
}

}  // namespace

WrittenPages* track_writes(const std::vector<TrackedRegion>& regions) {
  install_fault_handler();
  // A handler of the program's own, set since, would take the writes' faults for its own.
  const bool handled = fault_handler_in_place();
  records.reset(new WrittenPages[regions.size()]);
  for (size_t n = 0; n < regions.size(); ++n) {
    WrittenPages& p = records[n];
    p.region = regions[n];
    p.protected_ = handled && mprotect(p.region.pages, p.region.pages_size, PROT_READ) == 0;
  }
  published_count.store(regions.size());
  published.store(records.get());
  return records.get();
}

void end_tracking() {
  const size_t count = published_count.load();
  published.store(nullptr);
  for (size_t n = 0; n < count; ++n) {
    const WrittenPages& p = records[n];
    if (p.protected_ && p.state.load() != kWritten) {
      mprotect(p.region.pages, p.region.pages_size, PROT_READ | PROT_WRITE);
    }
  }
  published_count.store(0);
  records.reset();
}

bool was_written(const WrittenPages& p) { return p.state.load() == kWritten; }

bool let_tracked_write_through(int signal, const siginfo_t* info, const void* context) {
  // Only a write faults for the protection: an instruction fetched from the memory is a fault
  // of the kernel's, as it is unchecked.
  if (signal != SIGSEGV || info->si_code != SEGV_ACCERR ||
      !faulting_access_was_write(info, context)) {
    return false;
  }
  WrittenPages* tracked = published.load();
  if (tracked == nullptr) return false;
  const size_t count = published_count.load();
  const auto* address = static_cast<const unsigned char*>(info->si_addr);
  for (size_t n = 0; n < count; ++n) {
    WrittenPages& p = tracked[n];
    const TrackedRegion& r = p.region;
    if (!p.protected_ || address < r.pages || address >= r.pages + r.pages_size) continue;
    return first_write(p);
  }
  return false;
}

}  // namespace cpu_runtime::detail
