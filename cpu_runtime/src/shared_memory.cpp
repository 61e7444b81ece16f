// Where shared memory lives. Static shared memory: in the program's own block of thread-local
// storage, one copy per processor thread, which the atomic functions update without a lock.
// Dynamic shared memory: a mapping per processor thread, whose launch's bytes end where its
// guard starts, so that an access past them faults as an access past an allocation does.
#include "shared_memory.h"

#include <cuda_runtime.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace cpu_runtime::detail {
namespace {

// The first object that dl_iterate_phdr reports is the program, whose block comes first.
size_t find_program_tls_bytes() {
  size_t bytes = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        for (int k = 0; k < info->dlpi_phnum; ++k) {
          const ElfW(Phdr)& header = info->dlpi_phdr[k];
          if (header.p_type != PT_TLS) continue;
          const size_t align = header.p_align == 0 ? 1 : header.p_align;
          *static_cast<size_t*>(found) = (header.p_memsz + align - 1) / align * align;
        }
        return 1;
      },
      &bytes);
  return bytes;
}

// Past the guard's first page an access lands wherever; 64 KiB of guard catch an index that
// runs one block size beyond the end, whatever the element type.
constexpr size_t kGuardBytes = 64 * 1024;

size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t data_bytes() { return (kDynamicSharedBytes + page_size() - 1) / page_size() * page_size(); }

// One processor thread's dynamic shared memory.
struct Region {
  unsigned char* guard = nullptr;  // where the data ends; the mapping starts data_bytes() below
  size_t bytes = 0;                // the last launch's dynamicSmemBytes, for the fault report
};

// Every thread's region, which the thread that reports a fault looks up (the fault may have been
// another worker's). Never destroyed: threads may still end while the process exits.
std::mutex& regions_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<Region*>& regions() {
  static std::vector<Region*>* all = new std::vector<Region*>;
  return *all;
}

// This thread's region, mapped at its first launch and unmapped when it ends.
struct OwnRegion {
  Region region;
  bool tried = false;
  ~OwnRegion() {
    if (region.guard == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(regions_lock());
      auto& all = regions();
      all.erase(std::remove(all.begin(), all.end(), &region), all.end());
    }
    munmap(region.guard - data_bytes(), data_bytes() + kGuardBytes);
  }
  void map() {
    tried = true;
    void* p =
        mmap(nullptr, data_bytes() + kGuardBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    if (mprotect(p, data_bytes(), PROT_READ | PROT_WRITE) != 0) {
      munmap(p, data_bytes() + kGuardBytes);
      return;
    }
    region.guard = static_cast<unsigned char*>(p) + data_bytes();
    std::lock_guard<std::mutex> lock(regions_lock());
    regions().push_back(&region);
  }
};
thread_local OwnRegion own;

// The region whose guard holds `address`, under regions_lock().
const Region* guard_holding(uintptr_t address) {
  for (const Region* r : regions()) {
    const uintptr_t guard = reinterpret_cast<uintptr_t>(r->guard);
    if (address >= guard && address - guard < kGuardBytes) return r;
  }
  return nullptr;
}

}  // namespace

size_t program_tls_bytes = find_program_tls_bytes();

void use_dynamic_shared(size_t bytes) {
  if (!own.tried) own.map();
  // Without a mapping a kernel's use of dynamic shared memory faults as a null pointer.
  if (own.region.guard == nullptr) return;
  own.region.bytes = bytes;
  // Rounded up, so that the memory stays aligned to 16 bytes.
  dynamic_shared_memory = own.region.guard - (bytes + 15) / 16 * 16;
}

std::string describe_dynamic_shared(uintptr_t address) {
  std::lock_guard<std::mutex> lock(regions_lock());
  const Region* r = guard_holding(address);
  if (r == nullptr) return "";
  const uintptr_t end =
      reinterpret_cast<uintptr_t>(r->guard) - (r->bytes + 15) / 16 * 16 + r->bytes;
  return std::to_string(address - end) + " bytes past the end of the block's " +
         std::to_string(r->bytes) + "-byte dynamic shared memory";
}

intptr_t dynamic_shared_guard_offset(uintptr_t address) {
  std::lock_guard<std::mutex> lock(regions_lock());
  const Region* r = guard_holding(address);
  return r == nullptr ? -1 : static_cast<intptr_t>(address - reinterpret_cast<uintptr_t>(r->guard));
}

}  // namespace cpu_runtime::detail
