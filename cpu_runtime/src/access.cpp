#include "access.h"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>

#include "findings.h"

namespace cpu_runtime::detail {

thread_local AccessRecord* recording = nullptr;

namespace {

constexpr size_t kPageBytes = 4096;
constexpr uint32_t kAtomicBit = 1u << 31;

// The bytes of the memory at [start, start + size) that `address` and `size` cover, as an offset
// and a count; count 0 when none.
struct Overlap {
  size_t offset;
  size_t count;
};

Overlap overlap(uintptr_t start, size_t size, uintptr_t address, size_t count) {
  const uintptr_t from = std::max(start, address);
  const uintptr_t to = std::min(start + size, address + count);
  if (from >= to) return {0, 0};
  return {from - start, to - from};
}

void grow_to(std::vector<uint32_t>& v, size_t k) {
  if (v.size() <= k) v.resize(k + 1, 0);
}

}  // namespace

// Who wrote a byte last in this run: the thread's linear index + 1 (0: nobody), and the count
// of ordering events when it did, with kAtomicBit for an atomic function's write.
struct AccessRecord::Entry {
  uint32_t writer;
  uint32_t when;
};

struct AccessRecord::Page {
  Entry entries[kPageBytes] = {};
};

// What orders the accesses of the block that runs: per thread, the barriers and warp functions it
// has reached and whether it returned; per barrier and per warp function reached (by how many
// each thread had reached), when the last thread reached it. And which bytes of shared memory
// the block wrote.
struct AccessRecord::Block {
  std::vector<uint32_t> barriers;
  std::vector<uint32_t> warp_calls;
  std::vector<unsigned char> returned;
  std::vector<uint32_t> barrier_reached;
  std::vector<std::vector<uint32_t>> warp_reached;
  bool waits = false;  // the running thread stopped at a wait rather than returned
  uint32_t generation = 0;
  // Per byte of static and of dynamic shared memory: the generation of the block that wrote it.
  std::vector<uint32_t> static_written;
  std::vector<uint32_t> dynamic_written;
  // The bytes of thread-local storage that the runtime writes between threads (the built-in
  // coordinates, its own state): not shared memory.
  std::vector<unsigned char> runtime_tls;
  // The last ordering event of a thread of each block that used atomic functions or fences.
  std::unordered_map<uint64_t, uint32_t> synced;
};

AccessRecord::AccessRecord(const Launch& launch, std::vector<Span> spans)
    : launch_(launch),
      spans_(std::move(spans)),
      pages_(spans_.size()),
      per_block_(threads_per_block(launch)),
      state_(std::make_unique<Block>()) {
  for (size_t k = 0; k < spans_.size(); ++k) {
    pages_[k].resize((spans_[k].size + kPageBytes - 1) / kPageBytes);
  }
#if defined(__x86_64__)
  // Static shared memory: the program's block of thread-local storage, which ends at the thread
  // pointer (as atomics.h finds it).
  tls_bytes_ = program_tls_bytes;
#endif
  tls_start_ = reinterpret_cast<uintptr_t>(__builtin_thread_pointer()) - tls_bytes_;
  Block& b = *state_;
  b.barriers.resize(per_block_);
  b.warp_calls.resize(per_block_);
  b.returned.resize(per_block_);
  b.warp_reached.resize((per_block_ + 31) / 32);
  b.static_written.assign(tls_bytes_, 0);
  b.dynamic_written.assign(launch.dynamic_shared_bytes, 0);
  b.runtime_tls.assign(tls_bytes_, 0);
  // The runtime's own thread-local state, which kernel code reads.
  const auto runtime_owned = [&](const void* p, size_t size) {
    const Overlap o = overlap(tls_start_, tls_bytes_, reinterpret_cast<uintptr_t>(p), size);
    std::fill_n(b.runtime_tls.begin() + static_cast<ptrdiff_t>(o.offset), o.count, 1);
  };
  runtime_owned(&dynamic_shared_memory, sizeof dynamic_shared_memory);
  runtime_owned(&poll_run, sizeof poll_run);
  runtime_owned(&running_block, sizeof running_block);
  runtime_tls_ = b.runtime_tls.data();
}

AccessRecord::~AccessRecord() = default;

// Saturates below kAtomicBit: a launch with more ordering events than that orders nothing more.
void AccessRecord::tick() {
  if (sequence_ < kAtomicBit - 1) ++sequence_;
}

ThreadId AccessRecord::thread_of(uint64_t k) const {
  return {block_coordinates(k / per_block_, launch_.grid),
          block_coordinates(k % per_block_, launch_.block)};
}

bool AccessRecord::written_atomically(const unsigned char* address) const {
  size_t room = 0;
  const Entry* e =
      const_cast<AccessRecord*>(this)->entries(reinterpret_cast<uintptr_t>(address), false, &room);
  return e != nullptr && e->writer != 0 && (e->when & kAtomicBit) != 0;
}

bool AccessRecord::next(uint3 block, uint3 thread) {
  const uint64_t b = linear(block, launch_.grid);
  Block& s = *state_;
  if (b != block_) {
    block_ = b;
    std::fill(s.barriers.begin(), s.barriers.end(), 0);
    std::fill(s.warp_calls.begin(), s.warp_calls.end(), 0);
    std::fill(s.returned.begin(), s.returned.end(), 0);
    s.barrier_reached.clear();
    for (auto& w : s.warp_reached) w.clear();
    ++s.generation;
  }
  current_ = b * per_block_ + linear(thread, launch_.block) + 1;
  s.waits = false;
  return true;
}

bool AccessRecord::after() {
  if (current_ != 0 && !state_->waits) state_->returned[(current_ - 1) % per_block_] = 1;
  current_ = 0;
  return true;
}

void AccessRecord::wait(WaitKind kind) {
  if (current_ == 0) return;
  Block& s = *state_;
  s.waits = true;
  const uint64_t t = (current_ - 1) % per_block_;
  tick();
  if (kind == WaitKind::kBarrier) {
    const uint32_t c = ++s.barriers[t];
    grow_to(s.barrier_reached, c);
    s.barrier_reached[c] = sequence_;
  } else if (kind == WaitKind::kWarp) {
    const uint32_t c = ++s.warp_calls[t];
    std::vector<uint32_t>& reached = s.warp_reached[t / 32];
    grow_to(reached, c);
    reached[c] = sequence_;
  }
}

void AccessRecord::fence() {
  if (current_ == 0) return;
  tick();
  state_->synced[(current_ - 1) / per_block_] = sequence_;
}

// The entries of the page that holds `address`, from it on, and in *room how many bytes from
// `address` they cover; room 0 when it lies in no span, and null entries for a page not written
// yet (made when `make`). The last pages found are kept: a kernel's accesses come in runs over a
// few buffers.
AccessRecord::Entry* AccessRecord::entries(uintptr_t address, bool make, size_t* room) {
  const Found* f = nullptr;
  for (const Found& c : found_) {
    if (address - c.start < c.bytes && (c.page != nullptr || !make)) f = &c;
  }
  if (f == nullptr) f = find_page(address, make);
  if (f == nullptr) {
    *room = 0;
    return nullptr;
  }
  const size_t k = address - f->start;
  *room = f->bytes - k;
  return f->page == nullptr ? nullptr : &f->page->entries[k];
}

const AccessRecord::Found* AccessRecord::find_page(uintptr_t address, bool make) {
  for (size_t tried = 0; tried < spans_.size(); ++tried) {
    const Span& s = spans_[last_span_];
    const auto base = reinterpret_cast<uintptr_t>(s.base);
    if (address - base < s.size) {
      const size_t k = (address - base) / kPageBytes;
      std::unique_ptr<Page>& page = pages_[last_span_][k];
      if (page == nullptr && make) {
        page.reset(new (std::nothrow) Page);
        if (page == nullptr) incomplete_ = true;
      }
      // One entry a page, so that none keeps a page null once it is made.
      const uintptr_t start = base + k * kPageBytes;
      Found* f = std::find_if(found_.begin(), found_.end(),
                              [&](const Found& c) { return c.start == start && c.bytes != 0; });
      if (f == found_.end()) {
        f = &found_[next_found_];
        next_found_ = (next_found_ + 1) % found_.size();
      }
      *f = {start, std::min(kPageBytes, s.size - k * kPageBytes), page.get()};
      return f;
    }
    last_span_ = last_span_ + 1 == spans_.size() ? 0 : last_span_ + 1;
  }
  return nullptr;
}

// Whether the running thread's access, atomic or not, is ordered after the write that `e` records.
bool AccessRecord::ordered(const Entry& e, bool atomic) const {
  if (e.writer == 0 || e.writer == current_) return true;
  if (atomic && (e.when & kAtomicBit) != 0) return true;
  const uint32_t when = e.when & ~kAtomicBit;
  const uint64_t writer = e.writer - 1;
  const uint64_t reader = current_ - 1;
  const Block& s = *state_;
  if (writer / per_block_ == reader / per_block_) {
    const uint64_t w = writer % per_block_;
    const uint64_t r = reader % per_block_;
    // A barrier that the reader has passed, which the writer reached after writing or never
    // reached, having returned.
    const uint32_t c = s.barriers[r];
    if (c > 0 && (when < s.barrier_reached[c] || (s.returned[w] && s.barriers[w] < c))) {
      return true;
    }
    const uint32_t calls = s.warp_calls[r];
    if (w / 32 == r / 32 && calls > 0 && when < s.warp_reached[r / 32][calls]) return true;
  }
  // Atomic functions or fences of both threads' blocks after the write: taken to publish it, as
  // a fence before an atomic flag does.
  const auto synced_after = [&](uint64_t thread) {
    const auto found = s.synced.find(thread / per_block_);
    return found != s.synced.end() && found->second > when;
  };
  return synced_after(writer) && synced_after(reader);
}

void AccessRecord::shared_access(const unsigned char* address, size_t size, bool reads, bool writes,
                                 bool atomic) {
  if (current_ == 0 && !writes) return;
  Block& s = *state_;
  const auto a = reinterpret_cast<uintptr_t>(address);
  const Overlap local = overlap(tls_start_, tls_bytes_, a, size);
  const auto runtime = s.runtime_tls.begin() + static_cast<ptrdiff_t>(local.offset);
  if (current_ == 0) {
    std::fill_n(runtime, local.count, 1);
    return;
  }
  // The runtime's variables, the commonest by far, are whole.
  if (local.count != 0 && runtime[0] && runtime[static_cast<ptrdiff_t>(local.count) - 1]) return;
  const auto note = [&](std::vector<uint32_t>& written, const Overlap& o, bool is_dynamic) {
    for (size_t k = o.offset; k < o.offset + o.count; ++k) {
      if (!is_dynamic && s.runtime_tls[k]) continue;
      // An atomic function may poll a flag before another thread sets it.
      if (reads && !atomic && written[k] != s.generation && !shared_read_) {
        shared_read_ = SharedRead{thread_of(current_ - 1), is_dynamic, k};
      }
      if (writes) written[k] = s.generation;
    }
  };
  note(s.dynamic_written,
       overlap(reinterpret_cast<uintptr_t>(dynamic_shared_memory), launch_.dynamic_shared_bytes, a,
               size),
       true);
  note(s.static_written, local, false);
}

// A plain access of memory the launch may write, or an atomic function's.
void AccessRecord::record(const void* address, size_t size, bool write, bool atomic) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  const bool reads = !write || atomic;
  const uint32_t stamp = sequence_ | (atomic ? kAtomicBit : 0);
  bool recorded = false;
  for (size_t k = 0; k < size;) {
    size_t room = 0;
    Entry* e = entries(at + k, write, &room);
    if (room == 0) break;
    recorded = true;
    const size_t n = std::min(room, size - k);
    for (size_t j = 0; e != nullptr && j < n; ++j) {
      if (reads && !race_ && !ordered(e[j], atomic)) {
        race_ = Race{static_cast<const unsigned char*>(address) + k + j, thread_of(e[j].writer - 1),
                     thread_of(current_ - 1)};
      }
      if (write) e[j] = {static_cast<uint32_t>(current_), stamp};
    }
    k += n;
  }
  if (atomic) {
    if (write && recorded && first_atomic_ == nullptr) {
      first_atomic_ = static_cast<const unsigned char*>(address);
    }
    fence();
  }
}

void report_shared_read(const AccessRecord& record, const Site& site) {
  const std::optional<SharedRead>& read = record.shared_read();
  if (!read) return;
  const std::string what = read->dynamic ? "the byte at offset " + std::to_string(read->offset) +
                                               " of the block's dynamic shared memory"
                                         : "a byte of a __shared__ variable";
  report_finding(site.source + ": reads shared memory never written in its block: " +
                     thread_text(read->reader.block, read->reader.thread) + " reads " + what +
                     " that no thread of its block wrote, which holds whatever was there before",
                 site);
}

bool record_run(AccessRecord& record, const KernelRun& run, const Launch& launch, uint64_t first,
                uint64_t last, KernelFault* fault) {
  recording = &record;
  const bool clean = trace_run(record, run, launch, first, last, fault);
  recording = nullptr;
  return clean;
}

}  // namespace cpu_runtime::detail
