// cudaMalloc and cudaFree, and what the runtime knows of the memory they hand out.
#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "shadow.h"
#include "shared_memory.h"

namespace cpu_runtime::detail {
namespace {

// What the real runtime guarantees of every address that cudaMalloc returns.
constexpr size_t kAlignment = 256;

size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

using Entry = std::map<uintptr_t, Allocation>::const_iterator;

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

std::string text(const char* format, uintmax_t n, uintmax_t size, uintptr_t start) {
  char line[160];
  std::snprintf(line, sizeof line, format, n, size, start);
  return line;
}

}  // namespace

const Allocation* find_range(const Device& d, const void* p, size_t count) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = d.allocations.upper_bound(a);
  if (it == d.allocations.begin()) return nullptr;
  --it;
  const uintptr_t offset = a - it->first;
  if (offset > it->second.size || count > it->second.size - offset) return nullptr;
  return &it->second;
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

std::vector<Held> every_allocation(const Device& d) {
  std::vector<Held> held;
  for (const auto& [start, allocation] : d.allocations) {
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
  if (address >= end) {
    return text("%ju bytes past the end of the %ju-byte allocation at 0x%" PRIxPTR, address - end,
                it->second.size, start);
  }
  if (address < start) {
    return text("%ju bytes before the start of the %ju-byte allocation at 0x%" PRIxPTR,
                start - address, it->second.size, start);
  }
  return text("at offset %ju of the %ju-byte allocation at 0x%" PRIxPTR, address - start,
              it->second.size, start);
}

namespace {

// The slack of the allocation whose mapping holds p; empty for other memory.
Slack slack_at(const Device& d, const void* p) {
  if (p == nullptr) return {nullptr, 0};
  const Entry it = mapping_of(d, reinterpret_cast<uintptr_t>(p));
  if (it == d.allocations.end()) return {nullptr, 0};
  unsigned char* end = reinterpret_cast<unsigned char*>(it->first + it->second.size);
  return {end, round_up(it->second.size, kAlignment) - it->second.size};
}

const unsigned char* changed_byte(const Slack& s) {
  for (size_t k = 0; k < s.size; ++k) {
    if (s.begin[k] != kFill) return s.begin + k;
  }
  return nullptr;
}

}  // namespace

std::vector<Slack> slack_of(const Device& d, const void* const* pointers, size_t count) {
  std::vector<Slack> slack;
  for (size_t k = 0; k < count; ++k) {
    const Slack s = slack_at(d, pointers[k]);
    bool seen = false;
    for (const Slack& other : slack) seen = seen || other.begin == s.begin;
    if (!seen && s.size != 0) slack.push_back(s);
  }
  return slack;
}

const unsigned char* slack_write(const Device& d, const void* const* pointers, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (const unsigned char* changed = changed_byte(slack_at(d, pointers[k]))) return changed;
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

void release(Device& d, std::map<uintptr_t, Allocation>::iterator it) {
  munmap(it->second.mapping, it->second.mapping_size);
  free_shadow(it->second.written, it->second.size);
  d.allocations.erase(it);
}

void release_every_allocation(Device& d) {
  while (!d.allocations.empty()) release(d, d.allocations.begin());
}

}  // namespace cpu_runtime::detail

using namespace cpu_runtime::detail;

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = enter(d, Call::kMalloc); s != cudaSuccess) return record(s);
  if (devPtr == nullptr) return record(cudaErrorInvalidValue);
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  const size_t page = page_size();
  if (size > SIZE_MAX - 2 * page) return record(cudaErrorMemoryAllocation);
  // The buffer starts on a multiple of 256 and its slack, less than 256 bytes, ends where the
  // guard page begins.
  const size_t rounded = round_up(size, kAlignment);
  const size_t data_pages = round_up(rounded, page);
  const size_t mapping_size = data_pages + page;
  void* mapping =
      mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return record(cudaErrorMemoryAllocation);
  char* guard = static_cast<char*>(mapping) + data_pages;
  if (mprotect(guard, page, PROT_NONE) != 0) {
    munmap(mapping, mapping_size);
    return record(cudaErrorMemoryAllocation);
  }
  char* start = guard - rounded;
  unsigned char* written = nullptr;
  if (settings().check.uninitialized) {
    // Contents undefined, as on a GPU: a fill that a kernel reading them cannot take for zeros.
    written = make_shadow(size);
    if (written == nullptr) {
      munmap(mapping, mapping_size);
      return record(cudaErrorMemoryAllocation);
    }
    std::memset(start, kFill, size);
  }
  std::memset(start + size, kFill, rounded - size);
  d.allocations[reinterpret_cast<uintptr_t>(start)] =
      Allocation{mapping, mapping_size, size, written};
  *devPtr = start;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  Device& d = device();
  // Waits for every launch in flight, from any host thread.
  std::lock_guard<FifoLock> stream(d.stream);
  std::lock_guard<std::mutex> lock(d.state);
  if (const cudaError_t s = enter_waiting(d, Call::kFree); s != cudaSuccess) return record(s);
  if (devPtr == nullptr) return cudaSuccess;
  const auto it = d.allocations.find(reinterpret_cast<uintptr_t>(devPtr));
  if (it == d.allocations.end()) return record(cudaErrorInvalidValue);
  release(d, it);
  return cudaSuccess;
}
