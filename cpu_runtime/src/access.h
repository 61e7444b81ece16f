// The checking mode's record of each access (CPU_RUNTIME_CHECK): kernel sources built to record
// their accesses (launch.h) call the runtime at every load, store and atomic function of kernel
// code in a recorded run, which notes per device byte which kernel thread wrote it last, and
// when. A later read by another thread that no barrier, warp function or atomic function orders
// after that write is a race, whatever order the threads run in; a read of shared memory that no
// thread of the block wrote reads whatever the memory held.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fault.h"
#include "findings.h"
#include "trace.h"

namespace cpu_runtime::detail {

// Memory that a launch may write, whose accesses are recorded.
struct Span {
  unsigned char* base;
  size_t size;
};

// A kernel thread by its coordinates.
struct ThreadId {
  uint3 block;
  uint3 thread;
};

// Two threads that no barrier, warp function or atomic function orders: `reader` read the byte
// at `address` that `writer` wrote.
struct Race {
  const unsigned char* address;
  ThreadId writer;
  ThreadId reader;
};

// A read of shared memory that no thread of the block had written.
struct SharedRead {
  ThreadId reader;
  bool dynamic;   // extern __shared__ (or DYNAMIC_SHARED), else a __shared__ variable
  size_t offset;  // into the dynamic shared memory
};

class AccessRecord;

// The record that the calling thread's recorded run fills, if any: the hooks' way in.
extern thread_local AccessRecord* recording;

// Runs the launch's blocks [first, last) in index order on the calling thread, with each access
// of kernel code recorded, as trace_run does.
bool record_run(AccessRecord& record, const KernelRun& run, const Launch& launch, uint64_t first,
                uint64_t last, KernelFault* fault);

// Reports the record's read of shared memory never written, if it has one, as a finding of the
// kernel's launch site.
void report_shared_read(const AccessRecord& record, const Site& site);

// What one recorded run saw. Memory for the record of bytes written comes a page at a time, as
// they are written: a run that cannot get it stops recording (what it found before stands), and
// the launch is checked by comparing runs alone.
class AccessRecord final : public Tracer {
 public:
  AccessRecord(const Launch& launch, std::vector<Span> spans);
  ~AccessRecord();

  // The first race between two threads, if any.
  const std::optional<Race>& race() const { return race_; }
  // The first read of shared memory never written in its block, if any.
  const std::optional<SharedRead>& shared_read() const { return shared_read_; }
  // Whether the last write of the byte was an atomic function's, and the first byte that an
  // atomic function changed.
  bool written_atomically(const unsigned char* address) const;
  const unsigned char* first_atomic() const { return first_atomic_; }

  bool next(uint3 block, uint3 thread) override;
  bool after() override;

  // From the hooks, on the thread of the run. Inline the commonest cases: the runtime's own
  // variables, and reads of memory that no thread has written.
  void access(const void* address, size_t size, bool write, bool atomic) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    const uintptr_t local = at - tls_start_;
    if (local < tls_bytes_ + size) {
      if ((local < tls_bytes_ && runtime_tls_[local]) || (current_ == 0 && !write)) return;
      shared_access(static_cast<const unsigned char*>(address), size, !write || atomic, write,
                    atomic);
      return;
    }
    if (at - reinterpret_cast<uintptr_t>(dynamic_shared_memory) < launch_.dynamic_shared_bytes) {
      shared_access(static_cast<const unsigned char*>(address), size, !write || atomic, write,
                    atomic);
      return;
    }
    if (current_ == 0 || incomplete_) return;
    if (!write && !atomic) {
      for (const Found& f : found_) {
        if (at - f.start < f.bytes && f.bytes - (at - f.start) >= size && f.page == nullptr) {
          return;
        }
      }
    }
    record(address, size, write, atomic);
  }
  void wait(WaitKind kind);
  void fence();

 private:
  struct Entry;
  struct Page;
  struct Block;
  // A page found: where it starts, how many bytes it covers, and its entries (null when none of
  // them was written).
  struct Found {
    uintptr_t start;
    size_t bytes;
    Page* page;
  };
  Entry* entries(uintptr_t address, bool make, size_t* room);
  const Found* find_page(uintptr_t address, bool make);
  bool ordered(const Entry& e, bool atomic) const;
  void shared_access(const unsigned char* address, size_t size, bool reads, bool writes,
                     bool atomic);
  void record(const void* address, size_t size, bool write, bool atomic);
  void tick();
  ThreadId thread_of(uint64_t linear) const;

  const Launch& launch_;
  std::vector<Span> spans_;
  std::vector<std::vector<std::unique_ptr<Page>>> pages_;  // per span, by page
  size_t last_span_ = 0;
  std::array<Found, 4> found_ = {};  // the last few pages found
  size_t next_found_ = 0;
  // The calling thread's static shared memory (none where it cannot be told apart).
  uintptr_t tls_start_;
  size_t tls_bytes_ = 0;
  const unsigned char* runtime_tls_;  // which of its bytes the runtime owns
  uint64_t per_block_;
  uint64_t current_ = 0;  // the running thread's linear index + 1; 0 between threads
  uint64_t block_ = ~uint64_t{0};
  uint32_t sequence_ = 1;  // counts the events that order accesses
  std::unique_ptr<Block> state_;
  std::optional<Race> race_;
  std::optional<SharedRead> shared_read_;
  const unsigned char* first_atomic_ = nullptr;
  bool incomplete_ = false;
};

}  // namespace cpu_runtime::detail
