#include "shadow.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "findings.h"
#include "memory.h"

namespace cpu_runtime::detail {
namespace {

// The shadow of the allocation that holds p, from p on; null for host memory.
unsigned char* shadow_at(const Device& d, const void* p, bool device_side) {
  const Held held = allocation_at(d, p);
  if (!device_side || held.allocation == nullptr || held.allocation->written == nullptr) {
    return nullptr;
  }
  return held.allocation->written + (static_cast<const unsigned char*>(p) - held.start);
}

}  // namespace

// From the heap rather than a mapping of its own: a mapping made right after each allocation's
// would sit between allocations, where the memory a kernel runs off into would otherwise be the
// guard page of the allocation mapped below.
unsigned char* make_shadow(size_t size) {
  return static_cast<unsigned char*>(std::calloc(size, 1));
}

void free_shadow(unsigned char* shadow, size_t) { std::free(shadow); }

void note_copy(const Device& d, void* dst, bool dst_device, const void* src, bool src_device,
               size_t count) {
  if (!settings().check.uninitialized) return;
  unsigned char* to = shadow_at(d, dst, dst_device);
  const unsigned char* from = shadow_at(d, src, src_device);
  if (to != nullptr && from != nullptr) {
    std::memmove(to, from, count);
  } else if (to != nullptr) {
    std::memset(to, 1, count);
  } else if (from != nullptr && !dst_device) {
    const size_t never = static_cast<size_t>(std::count(from, from + count, 0));
    if (never == 0) return;
    const size_t first = static_cast<size_t>(std::find(from, from + count, 0) - from);
    report_finding("cudaMemcpy to the host: " + std::to_string(never) + " of the " +
                   std::to_string(count) + " bytes it copies were never written, the first " +
                   describe_address(d, reinterpret_cast<uintptr_t>(src) + first));
  }
}

void note_fill(const Device& d, void* dst, size_t count) {
  if (unsigned char* to = shadow_at(d, dst, true)) std::memset(to, 1, count);
}

}  // namespace cpu_runtime::detail
