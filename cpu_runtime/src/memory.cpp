// The device's memory map: what the runtime knows of every kind of memory that kernels use, and
// cudaMalloc and cudaFree.
#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "shadow.h"
#include "shared_memory.h"
#include "symbols.h"
#include "written_pages.h"

namespace cpu_runtime::detail {
namespace {

size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Whether the system gives a mapping that asks for them huge pages.
bool huge_pages_on() {
  static const bool on = [] {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(setting, modes);
    return modes.find("[always]") != std::string::npos ||
           modes.find("[madvise]") != std::string::npos;
  }();
  return on;
}

using Entry = Allocations::const_iterator;

// Whether the runtime made the entry's mapping, with the slack on both sides and a guard page.
bool own_mapping(const Allocation& a) {
  return a.kind == MemoryKind::kDevice || a.kind == MemoryKind::kHost ||
         a.kind == MemoryKind::kManaged;
}

// The allocation whose mapping holds `a`, or end(). A mapping begins up to a page before its
// allocation's start, so it may be the allocation that starts after `a` as well as the one
// that starts at or before it.
Entry mapping_of(const Device& d, uintptr_t a) {
  const auto holds = [a](Entry it) {
    return a - reinterpret_cast<uintptr_t>(it->second.mapping) < it->second.mapping_size;
  };
  const Entry after = d.allocations.upper_bound(a);
  if (after != d.allocations.end() && holds(after)) return after;
  if (after == d.allocations.begin()) return d.allocations.end();
  const Entry before = std::prev(after);
  return holds(before) ? before : d.allocations.end();
}

// "the 4000-byte allocation at 0x...", "the 28-byte __device__ variable 'table'", ...
std::string name_of(uintptr_t start, const Allocation& a) {
  if (a.kind == MemoryKind::kSymbol) {
    return "the " + std::to_string(a.size) + "-byte " +
           (a.symbol->constant ? "__constant__" : "__device__") + " variable '" + a.symbol->name +
           "'";
  }
  char line[160];
  const char* kind = a.kind == MemoryKind::kHost      ? "host allocation"
                     : a.kind == MemoryKind::kManaged ? "managed allocation"
                     : a.kind == MemoryKind::kDevice  ? "allocation"
                                                      : "registered host memory";
  std::snprintf(line, sizeof line, "the %zu-byte %s at 0x%" PRIxPTR, a.size, kind, start);
  return line;
}

std::string bytes(const char* where, uintmax_t n) {
  char line[64];
  std::snprintf(line, sizeof line, where, n);
  return line;
}

}  // namespace

void* allocate(Device& d, size_t size, MemoryKind kind) {
  const size_t page = page_size();
  if (size > SIZE_MAX - 2 * page) return nullptr;
  // The buffer starts on a multiple of 256 and its slack, less than 256 bytes, ends where the
  // guard page begins.
  const size_t rounded = round_up(size, kAlignment);
  const size_t data_pages = round_up(rounded, page);
  const size_t mapping_size = data_pages + page;
  void* mapping =
      mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  // The checking mode protects a launch's large memory to find what it writes, which costs
  // little on huge pages and more than a copy on small ones.
  const bool huge = settings().check.any() && kind == MemoryKind::kDevice &&
                    data_pages >= kTrackedSize && huge_pages_on() &&
                    madvise(mapping, data_pages, MADV_HUGEPAGE) == 0;
  unsigned char* guard = static_cast<unsigned char*>(mapping) + data_pages;
  if (mprotect(guard, page, PROT_NONE) != 0) {
    munmap(mapping, mapping_size);
    return nullptr;
  }
  unsigned char* start = guard - rounded;
  unsigned char* written = nullptr;
  // Contents undefined, as on a GPU: a fill that a kernel reading them cannot take for zeros.
  // Host and managed memory are written by the host directly, which no shadow could follow.
  if (settings().check.uninitialized && kind == MemoryKind::kDevice) {
    written = make_shadow(size);
    if (written == nullptr) {
      munmap(mapping, mapping_size);
      return nullptr;
    }
    std::memset(start, kFill, size);
  }
  std::memset(mapping, kFill, static_cast<size_t>(start - static_cast<unsigned char*>(mapping)));
  std::memset(start + size, kFill, rounded - size);
  d.allocations[reinterpret_cast<uintptr_t>(start)] =
      Allocation{mapping, mapping_size, size, written, kind, nullptr, false, huge};
  return start;
}

Allocations::iterator release(Device& d, Allocations::iterator it) {
  Allocation& a = it->second;
  if (a.kind == MemoryKind::kSymbol) {
    if (writable(a)) std::memcpy(a.mapping, a.symbol->initial.data(), a.size);
    return std::next(it);
  }
  if (own_mapping(a)) munmap(a.mapping, a.mapping_size);
  free_shadow(a.written, a.size);
  return d.allocations.erase(it);
}

const Allocation* find_range(const Device& d, const void* p, size_t count) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = d.allocations.upper_bound(a);
  if (it == d.allocations.begin()) return nullptr;
  --it;
  const uintptr_t offset = a - it->first;
  if (offset > it->second.size || count > it->second.size - offset) return nullptr;
  return &it->second;
}

bool writable(const Allocation& a) { return !a.read_only; }

const Allocation* find_writable_range(const Device& d, const void* p, size_t count) {
  const Allocation* a = find_range(d, p, count);
  return a != nullptr && writable(*a) ? a : nullptr;
}

Held allocation_at(const Device& d, const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = d.allocations.upper_bound(a);
  if (it == d.allocations.begin()) return {nullptr, nullptr};
  --it;
  if (a - it->first >= it->second.size) return {nullptr, nullptr};
  return {reinterpret_cast<unsigned char*>(it->first), &it->second};
}

std::vector<Held> allocations_of(const Device& d, const void* const* pointers, size_t count) {
  std::vector<Held> held;
  for (size_t k = 0; k < count; ++k) {
    const Held h = allocation_at(d, pointers[k]);
    bool seen = false;
    for (const Held& other : held) seen = seen || other.start == h.start;
    if (!seen && h.allocation != nullptr) held.push_back(h);
  }
  return held;
}

bool overlaps_memory(const Device& d, const void* p, size_t count) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const auto meets = [&](Entry it) {
    const uintptr_t mapping = reinterpret_cast<uintptr_t>(it->second.mapping);
    return mapping < a + count && a < mapping + it->second.mapping_size;
  };
  // Mappings do not overlap: of those that start before `a`, only the last can reach it.
  Entry it = d.allocations.lower_bound(a);
  if (it != d.allocations.begin() && meets(std::prev(it))) return true;
  for (; it != d.allocations.end() && it->first - page_size() < a + count; ++it) {
    if (meets(it)) return true;
  }
  return false;
}

std::vector<Held> every_allocation(const Device& d) {
  std::vector<Held> held;
  for (const auto& [start, allocation] : d.allocations) {
    held.push_back({reinterpret_cast<unsigned char*>(start), &allocation});
  }
  return held;
}

std::vector<Held> every_symbol(const Device& d) {
  std::vector<Held> held;
  for (const auto& [start, allocation] : d.allocations) {
    if (allocation.kind != MemoryKind::kSymbol) continue;
    held.push_back({reinterpret_cast<unsigned char*>(start), &allocation});
  }
  return held;
}

bool in_device_memory(const Device& d, const void* p) {
  return mapping_of(d, reinterpret_cast<uintptr_t>(p)) != d.allocations.end();
}

std::string describe_address(const Device& d, uintptr_t address) {
  if (address < page_size()) return "through a null pointer";
  if (std::string shared = describe_dynamic_shared(address); !shared.empty()) return shared;
  // The allocations that start after and at or before the address, where the address lies in
  // or just before their mappings; an access below an allocation's start may land in the guard
  // page of the one mapped below it.
  const Entry after = d.allocations.upper_bound(address);
  const Entry before = after == d.allocations.begin() ? d.allocations.end() : std::prev(after);
  const auto near = [&](Entry it) {
    return it != d.allocations.end() &&
           address + page_size() - reinterpret_cast<uintptr_t>(it->second.mapping) <
               it->second.mapping_size + page_size();
  };
  const auto distance = [&](Entry it) {
    const uintptr_t start = it->first;
    const uintptr_t end = start + it->second.size;
    return address < start ? start - address : address < end ? 0 : address - end;
  };
  Entry it = near(before) ? before : d.allocations.end();
  if (near(after) && (it == d.allocations.end() || distance(after) < distance(it))) it = after;
  if (it == d.allocations.end()) return "outside every device allocation";
  const uintptr_t start = it->first;
  const uintptr_t end = start + it->second.size;
  const std::string name = name_of(start, it->second);
  if (address >= end) return bytes("%ju bytes past the end of ", address - end) + name;
  if (address < start) return bytes("%ju bytes before the start of ", start - address) + name;
  return bytes("at offset %ju of ", address - start) + name;
}

namespace {

// The slack on both sides of the allocation whose mapping holds p; empty for other memory.
struct BothSides {
  Slack before;
  Slack after;
};

BothSides slack_at(const Device& d, const void* p) {
  if (p == nullptr) return {};
  const Entry it = mapping_of(d, reinterpret_cast<uintptr_t>(p));
  if (it == d.allocations.end() || !own_mapping(it->second)) return {};
  auto* mapping = static_cast<unsigned char*>(it->second.mapping);
  auto* start = reinterpret_cast<unsigned char*>(it->first);
  const size_t size = it->second.size;
  return {{mapping, static_cast<size_t>(start - mapping)},
          {start + size, round_up(size, kAlignment) - size}};
}

const unsigned char* changed_byte(const Slack& s) {
  // Compared a block at a time: the slack before a small allocation is most of a page.
  static const std::vector<unsigned char> fill(kAlignment, kFill);
  for (size_t k = 0; k < s.size; k += kAlignment) {
    const size_t n = std::min(kAlignment, s.size - k);
    if (std::memcmp(s.begin + k, fill.data(), n) == 0) continue;
    return std::find_if(s.begin + k, s.begin + k + n, [](unsigned char b) { return b != kFill; });
  }
  return nullptr;
}

}  // namespace

std::vector<Slack> slack_of(const Device& d, const void* const* pointers, size_t count) {
  std::vector<Slack> slack;
  for (size_t k = 0; k < count; ++k) {
    const BothSides both = slack_at(d, pointers[k]);
    bool seen = false;
    for (const Slack& other : slack) seen = seen || other.begin == both.after.begin;
    if (seen) continue;
    for (const Slack& s : {both.before, both.after}) {
      if (s.size != 0) slack.push_back(s);
    }
  }
  return slack;
}

const unsigned char* slack_write(const Device& d, const void* const* pointers, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const BothSides both = slack_at(d, pointers[k]);
    for (const Slack& s : {both.before, both.after}) {
      if (const unsigned char* changed = changed_byte(s)) return changed;
    }
  }
  return nullptr;
}

const unsigned char* changed_byte(const std::vector<Slack>& slack) {
  for (const Slack& s : slack) {
    if (const unsigned char* changed = changed_byte(s)) return changed;
  }
  return nullptr;
}

void refill(const std::vector<Slack>& slack) {
  for (const Slack& s : slack) std::memset(s.begin, kFill, s.size);
}

void release_every_allocation(Device& d) {
  for (auto it = d.allocations.begin(); it != d.allocations.end();) it = release(d, it);
}

}  // namespace cpu_runtime::detail

using namespace cpu_runtime::detail;

cudaError_t cpu_runtime::detail::allocation_call(void** out, size_t size, MemoryKind kind,
                                                 bool valid) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = enter(d, Call::kMalloc); s != cudaSuccess) return record(s);
  if (out == nullptr || !valid) return record(cudaErrorInvalidValue);
  if (size == 0) {
    *out = nullptr;
    return cudaSuccess;
  }
  void* p = allocate(d, size, kind);
  if (p == nullptr) return record(cudaErrorMemoryAllocation);
  *out = p;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  return allocation_call(devPtr, size, MemoryKind::kDevice, true);
}

cudaError_t cpu_runtime::detail::free_memory(void* p, MemoryKind kind, MemoryKind other_kind) {
  Device& d = device();
  // Waits for every launch in flight, from any host thread.
  std::lock_guard<FifoLock> stream(d.stream);
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = enter_waiting(d, Call::kFree); s != cudaSuccess) return record(s);
  if (p == nullptr) return cudaSuccess;
  const auto it = d.allocations.find(reinterpret_cast<uintptr_t>(p));
  if (it == d.allocations.end() || (it->second.kind != kind && it->second.kind != other_kind)) {
    return record(cudaErrorInvalidValue);
  }
  release(d, it);
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  return free_memory(devPtr, MemoryKind::kDevice, MemoryKind::kManaged);
}
