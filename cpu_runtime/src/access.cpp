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

uint64_t linear(const uint3& c, const dim3& d) {
  return c.x + uint64_t{d.x} * (c.y + uint64_t{d.y} * c.z);
}

uint3 coordinates(uint64_t k, const dim3& d) {
  return {static_cast<unsigned>(k % d.x), static_cast<unsigned>(k / d.x % d.y),
          static_cast<unsigned>(k / (uint64_t{d.x} * d.y))};
}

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
      per_block_(uint64_t{launch.block.x} * launch.block.y * launch.block.z),
      state_(std::make_unique<Block>()) {
  for (size_t k = 0; k < spans_.size(); ++k) {
    pages_[k].resize((spans_[k].size + kPageBytes - 1) / kPageBytes);
  }
  Block& b = *state_;
  b.barriers.resize(per_block_);
  b.warp_calls.resize(per_block_);
  b.returned.resize(per_block_);
  b.warp_reached.resize((per_block_ + 31) / 32);
  b.static_written.assign(program_tls_bytes, 0);
  b.dynamic_written.assign(launch.dynamic_shared_bytes, 0);
  b.runtime_tls.assign(program_tls_bytes, 0);
  // The runtime's own thread-local state, which kernel code reads.
  const auto runtime_owned = [&](const void* p, size_t size) {
    const uintptr_t end = reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
    const Overlap o =
        overlap(end - program_tls_bytes, program_tls_bytes, reinterpret_cast<uintptr_t>(p), size);
    std::fill_n(b.runtime_tls.begin() + static_cast<ptrdiff_t>(o.offset), o.count, 1);
  };
  runtime_owned(&dynamic_shared_memory, sizeof dynamic_shared_memory);
  runtime_owned(&poll_run, sizeof poll_run);
  runtime_owned(&running_block, sizeof running_block);
}

AccessRecord::~AccessRecord() = default;

// Saturates below kAtomicBit: a launch with more ordering events than that orders nothing more.
void AccessRecord::tick() {
  if (sequence_ < kAtomicBit - 1) ++sequence_;
}

ThreadId AccessRecord::thread_of(uint64_t k) const {
  return {coordinates(k / per_block_, launch_.grid), coordinates(k % per_block_, launch_.block)};
}

bool AccessRecord::written_atomically(const unsigned char* address) const {
  Entry* e = const_cast<AccessRecord*>(this)->entry(address, false);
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

// Whose page is tried first: a kernel's accesses come in runs over one buffer.
AccessRecord::Entry* AccessRecord::entry(const unsigned char* address, bool make) {
  for (size_t tried = 0; tried < spans_.size(); ++tried) {
    const Span& s = spans_[last_span_];
    if (address >= s.base && address < s.base + s.size) {
      const size_t offset = static_cast<size_t>(address - s.base);
      std::unique_ptr<Page>& page = pages_[last_span_][offset / kPageBytes];
      if (page == nullptr && make) {
        page.reset(new (std::nothrow) Page);
        if (page == nullptr) incomplete_ = true;
      }
      return page == nullptr ? nullptr : &page->entries[offset % kPageBytes];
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

void AccessRecord::shared_access(const unsigned char* address, size_t size, bool reads,
                                 bool writes, bool atomic) {
  Block& s = *state_;
  const auto a = reinterpret_cast<uintptr_t>(address);
  const uintptr_t tls_end = reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
  const Overlap dynamic = overlap(reinterpret_cast<uintptr_t>(dynamic_shared_memory),
                                  launch_.dynamic_shared_bytes, a, size);
  const Overlap local = overlap(tls_end - program_tls_bytes, program_tls_bytes, a, size);
  if (current_ == 0) {
    if (writes) {
      std::fill_n(s.runtime_tls.begin() + static_cast<ptrdiff_t>(local.offset), local.count, 1);
    }
    return;
  }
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
  note(s.dynamic_written, dynamic, true);
  note(s.static_written, local, false);
}

void AccessRecord::access(const void* address, size_t size, bool write, bool atomic) {
  const auto* a = static_cast<const unsigned char*>(address);
  // An atomic function reads what it replaces.
  const bool reads = !write || atomic;
  const uintptr_t at = reinterpret_cast<uintptr_t>(a);
  const uintptr_t tls_end = reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
  if (tls_end - at <= program_tls_bytes + size ||
      at - reinterpret_cast<uintptr_t>(dynamic_shared_memory) < launch_.dynamic_shared_bytes + size) {
    shared_access(a, size, reads, write, atomic);
    return;
  }
  if (current_ == 0 || incomplete_) return;
  for (size_t k = 0; k < size;) {
    Entry* e = entry(a + k, write);
    if (e == nullptr) {
      ++k;
      continue;
    }
    // The bytes from a + k that lie in the same page of the same span: their entries follow.
    const Span& s = spans_[last_span_];
    const size_t offset = static_cast<size_t>(a + k - s.base);
    const size_t run = std::min({size - k, kPageBytes - offset % kPageBytes, s.size - offset});
    for (size_t j = 0; j < run; ++j, ++e) {
      if (reads && !race_ && !ordered(*e, atomic)) {
        race_ = Race{a + k + j, thread_of(e->writer - 1), thread_of(current_ - 1)};
      }
      if (write) *e = {static_cast<uint32_t>(current_), sequence_ | (atomic ? kAtomicBit : 0)};
    }
    k += run;
  }
  if (atomic) {
    if (write && first_atomic_ == nullptr && entry(a, false) != nullptr) first_atomic_ = a;
    fence();
  }
}

void report_shared_read(const char* kernel, const AccessRecord& record) {
  const std::optional<SharedRead>& read = record.shared_read();
  if (!read) return;
  const std::string what =
      read->dynamic ? "the byte at offset " + std::to_string(read->offset) +
                          " of the block's dynamic shared memory"
                    : "a byte of a __shared__ variable";
  report_finding("kernel " + std::string(kernel) +
                 ": reads shared memory never written in its block: " +
                 thread_text(read->reader.block, read->reader.thread) + " reads " + what +
                 " that no thread of its block wrote, which holds whatever was there before");
}

bool record_run(AccessRecord& record, const KernelRun& run, Launch& launch, uint64_t first,
                uint64_t last, KernelFault* fault) {
  recording = &record;
  const bool clean = trace_run(record, run, launch, first, last, fault);
  recording = nullptr;
  return clean;
}

}  // namespace cpu_runtime::detail
