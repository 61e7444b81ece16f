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

void note_copy(const Device& d, const Rows& r, bool dst_device, bool src_device) {
  if (!settings().check.uninitialized) return;
  unsigned char* to = shadow_at(d, r.dst, dst_device);
  const unsigned char* from = shadow_at(d, r.src, src_device);
  // What a copy to the host takes that was never written: one report for all its rows.
  size_t never = 0;
  uintptr_t first = 0;
  for (size_t row = 0; row < r.height; ++row) {
    unsigned char* t = to == nullptr ? nullptr : to + row * r.dpitch;
    const unsigned char* f = from == nullptr ? nullptr : from + row * r.spitch;
    if (t != nullptr && f != nullptr) {
      std::memmove(t, f, r.width);
    } else if (t != nullptr) {
      std::memset(t, 1, r.width);
    } else if (f != nullptr && !dst_device) {
      const size_t n = static_cast<size_t>(std::count(f, f + r.width, 0));
      if (n != 0 && never == 0) {
        first = reinterpret_cast<uintptr_t>(r.src) + row * r.spitch +
                static_cast<size_t>(std::find(f, f + r.width, 0) - f);
      }
      never += n;
    }
  }
  if (never == 0) return;
  // Copying a buffer back whole is the common idiom, and a struct's padding is never written:
  // what would be wrong is a result that depends on such bytes, which the launches check.
  static const char source[] = "cudaMemcpy to the host";
  report_note(std::string(source) + ": " + std::to_string(never) + " of the " +
                  std::to_string(r.width * r.height) +
                  " bytes it copies were never written, the first " + describe_address(d, first),
              {source, source});
}

void note_fill(const Device& d, void* dst, size_t count) {
  if (unsigned char* to = shadow_at(d, dst, true)) std::memset(to, 1, count);
}

void note_written_by_host(const void* p, size_t count) {
  if (!settings().check.uninitialized) return;
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.state);
  if (unsigned char* shadow = shadow_at(d, p, true)) std::memset(shadow, 1, count);
}

}  // namespace cpu_runtime::detail
