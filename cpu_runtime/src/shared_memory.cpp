// Where shared memory lives: in the program's own block of thread-local storage, one copy per
// processor thread, which the atomic functions update without a lock.
#include <cuda_runtime.h>
#include <link.h>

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

}  // namespace

size_t program_tls_bytes = find_program_tls_bytes();

}  // namespace cpu_runtime::detail
