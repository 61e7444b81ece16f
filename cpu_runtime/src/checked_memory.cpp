#include "checked_memory.h"

#include <cxxabi.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "copies.h"
#include "memory.h"
#include "pool.h"

namespace cpu_runtime::detail {
namespace {

// What the launch may write, as it is found: each allocation once, whether what it holds is to
// be followed, and those still to follow.
struct Reach {
  const Device& d;
  std::vector<Held> held;
  std::vector<bool> follow;
  std::vector<Held> to_follow;

  void add(const void* p, bool follows) {
    const Held h = allocation_at(d, p);
    if (h.allocation == nullptr) return;
    size_t k = 0;
    while (k < held.size() && held[k].start != h.start) ++k;
    if (k == held.size()) {
      held.push_back(h);
      follow.push_back(false);
    }
    if (!follows || follow[k]) return;
    follow[k] = true;
    to_follow.push_back(h);
  }

  // Every word of [p, p + size) that may be a pointer into the memory map. What such a pointer
  // leads to is followed in turn: its type is not known.
  void add_pointers_in(const void* p, size_t size) {
    if (d.allocations.empty()) return;
    const uintptr_t low = d.allocations.begin()->first;
    const auto& last = *d.allocations.rbegin();
    const uintptr_t high = last.first + last.second.size;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first = (start + alignof(void*) - 1) / alignof(void*) * alignof(void*);
    for (uintptr_t a = first; a + sizeof(uintptr_t) <= start + size; a += sizeof(uintptr_t)) {
      uintptr_t word;
      std::memcpy(&word, reinterpret_cast<const void*>(a), sizeof word);
      if (word >= low && word < high) add(reinterpret_cast<const void*>(word), true);
    }
  }
};

}  // namespace

std::vector<Region> memory_it_may_write(const Device& d, const KernelRun& run) {
  Reach reach{d, {}, {}, {}};
  for (size_t k = 0; k < run.pointer_count; ++k) {
    const ParamType& type = run.params[k];
    if (run.pointers[k] != nullptr) {
      reach.add(run.pointers[k], type.holds_pointers);
    } else if (type.holds_pointers) {
      reach.add_pointers_in(run.values[k], type.size);
    }
  }
  // Every kernel may write the program's variables by name, and any of them may hold pointers.
  for (const Held& s : every_symbol(d)) reach.add(s.start, true);
  while (!reach.to_follow.empty()) {
    const Held h = reach.to_follow.back();
    reach.to_follow.pop_back();
    reach.add_pointers_in(h.start, h.allocation->size);
  }
  std::vector<Region> regions;
  // A const variable, which no kernel can write, may lie in read-only memory.
  for (const Held& h : reach.held) {
    if (!writable(*h.allocation)) continue;
    regions.push_back({h.start, h.allocation->size, h.allocation->written, nullptr, nullptr,
                       nullptr, 0, nullptr});
    Region& r = regions.back();
    // Device memory lies on pages of its own up to its guard page, which the host does not
    // write while a launch runs.
    if (h.allocation->huge_pages) {
      r.pages = static_cast<unsigned char*>(h.allocation->mapping);
      r.pages_size = static_cast<size_t>(
          r.base + (r.size + kAlignment - 1) / kAlignment * kAlignment - r.pages);
    }
  }
  return regions;
}

// Kept from launch to launch, so that a launch in a loop does not pay for fresh pages each
// time; one launch runs at a time, under the stream lock. Mapped rather than allocated: where no
// memory is left, the mapping fails and says so, under a sanitizer's allocator too.
bool make_room(std::vector<Region>& regions) {
  static unsigned char* room = nullptr;
  static size_t room_size = 0;
  size_t total = 0;
  for (const Region& r : regions) total += r.size;
  if (room_size < 2 * total) {
    if (room != nullptr) munmap(room, room_size);
    void* p = mmap(nullptr, 2 * total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    room = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
    room_size = room == nullptr ? 0 : 2 * total;
    if (room == nullptr) return false;
  }
  size_t offset = 0;
  for (Region& r : regions) {
    r.before = room + offset;
    r.kept = room + total + offset;
    offset += r.size;
  }
  return true;
}

void keep_before(std::vector<Region>& regions) {
  std::vector<TrackedRegion> protectable;
  std::vector<Region*> of;
  for (Region& r : regions) {
    if (r.pages == nullptr) continue;
    protectable.push_back({r.base, r.size, r.pages, r.pages_size, r.before});
    of.push_back(&r);
  }
  WrittenPages* tracked = protectable.empty() ? nullptr : track_writes(protectable);
  for (size_t n = 0; n < of.size(); ++n) {
    if (tracked[n].protected_) of[n]->tracked = &tracked[n];
  }
  for (const Region& r : regions) {
    if (r.tracked == nullptr) copy_bytes(r.before, r.base, r.size);
  }
}

void stop_tracking(std::vector<Region>& regions) {
  bool any = false;
  for (Region& r : regions) {
    any = any || r.tracked != nullptr;
    r.tracked = nullptr;
  }
  if (any) end_tracking();
}

bool may_have_changed(const Region& r) { return r.tracked == nullptr || was_written(*r.tracked); }

void keep(const std::vector<Region>& regions, Copy copy) {
  for (const Region& r : regions) {
    if (may_have_changed(r)) copy_bytes(r.*copy, r.base, r.size);
    if (copy == &Region::kept && r.tracked != nullptr) r.tracked->kept.store(r.kept);
  }
}

void put_back(const std::vector<Region>& regions, Copy copy) {
  for (const Region& r : regions) {
    if (may_have_changed(r)) copy_bytes(r.base, r.*copy, r.size);
  }
}

namespace {

// The first byte where `a` differs from `b`, or with no `b` the first zero byte of `a`; size when
// there is none. Each part is searched by a participant, as the copies of a large launch are.
size_t search(const unsigned char* a, const unsigned char* b, size_t size) {
  std::atomic<size_t> found{size};
  for_byte_parts(size, [&](size_t first, size_t last) {
    const size_t n = last - first;
    size_t at = size;
    if (b == nullptr) {
      const void* zero = std::memchr(a + first, 0, n);
      if (zero != nullptr) at = static_cast<size_t>(static_cast<const unsigned char*>(zero) - a);
    } else if (std::memcmp(a + first, b + first, n) != 0) {
      at = static_cast<size_t>(std::mismatch(a + first, a + last, b + first).first - a);
    }
    size_t seen = found.load();
    while (at < seen && !found.compare_exchange_weak(seen, at)) {
    }
  });
  return found.load();
}

}  // namespace

bool has_unwritten(const Region& r) {
  return r.written != nullptr && search(r.written, nullptr, r.size) != r.size;
}

std::optional<Spot> first_change(const std::vector<Region>& regions) {
  for (const Region& r : regions) {
    if (!may_have_changed(r)) continue;
    const size_t at = search(r.base, r.kept, r.size);
    if (at != r.size) return Spot{&r, at};
  }
  return std::nullopt;
}

std::optional<Spot> spot_at(const std::vector<Region>& regions, const unsigned char* address) {
  for (const Region& r : regions) {
    if (address >= r.base && address < r.base + r.size) {
      return Spot{&r, static_cast<size_t>(address - r.base)};
    }
  }
  return std::nullopt;
}

namespace {

std::string type_name(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  const std::string result = status == 0 ? name : mangled;
  std::free(name);
  return result;
}

// The first pointer parameter into the region that points at or before `at`.
std::optional<size_t> param_of(const KernelRun& run, const Region& r, const unsigned char* at) {
  for (size_t k = 0; k < run.pointer_count; ++k) {
    const auto* p = static_cast<const unsigned char*>(run.pointers[k]);
    if (p != nullptr && p >= r.base && p <= at) return k;
  }
  return std::nullopt;
}

std::string param_text(const KernelRun& run, size_t k) {
  return "parameter " + std::to_string(k + 1) + " (" + type_name(run.params[k].name) + ")";
}

}  // namespace

Element element_at(const KernelRun& run, const Spot& s) {
  const unsigned char* at = s.region->base + s.offset;
  const std::optional<size_t> k = param_of(run, *s.region, at);
  const size_t size = k ? run.params[*k].element_size : 0;
  if (size == 0) return {at, 1};
  const auto* p = static_cast<const unsigned char*>(run.pointers[*k]);
  const unsigned char* start = p + static_cast<size_t>(at - p) / size * size;
  const unsigned char* end = s.region->base + s.region->size;
  return {start, std::min(size, static_cast<size_t>(end - start))};
}

std::string where(Device& d, const KernelRun& run, const Spot& s) {
  const unsigned char* at = s.region->base + s.offset;
  std::string result;
  {
    std::lock_guard<std::mutex> lock(d.state);
    result = "the byte " + describe_address(d, reinterpret_cast<uintptr_t>(at));
  }
  if (const std::optional<size_t> k = param_of(run, *s.region, at)) {
    const size_t size = run.params[*k].element_size;
    const auto* p = static_cast<const unsigned char*>(run.pointers[*k]);
    const std::string element =
        size == 0 ? "" : "element " + std::to_string(static_cast<size_t>(at - p) / size) + " of ";
    result += " (" + element + param_text(run, *k) + ")";
  }
  return result;
}

}  // namespace cpu_runtime::detail
