#include "fault_access.h"

#include <ucontext.h>

#include <cstdint>

#if defined(__aarch64__)
#include <asm/sigcontext.h>
#endif

namespace cpu_runtime::detail {

#if defined(__x86_64__)

bool faulting_access_was_write(const siginfo_t*, const void* context) {
  // Bit 1 of the page-fault error code is set for a write.
  return (static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
}

#elif defined(__aarch64__)

namespace {

// The fault's syndrome, which Linux adds to the records of the signal frame for a data abort;
// 0 if it did not (qemu-user writes none).
uint64_t syndrome(const mcontext_t& m) {
  const unsigned char* p = m.__reserved;
  const unsigned char* const end = p + sizeof m.__reserved;
  while (p + sizeof(_aarch64_ctx) <= end) {
    const auto* record = reinterpret_cast<const _aarch64_ctx*>(p);
    if (record->magic == 0 || record->size == 0) break;
    if (record->magic == ESR_MAGIC) return reinterpret_cast<const esr_context*>(p)->esr;
    p += record->size;
  }
  return 0;
}

// Whether a load or store instruction writes memory, by its encoding: the L bit of the pair,
// exclusive and vector-structure forms, the opc field of single-register ones; atomic updates and
// compare-and-swap both read and write, counted as writes as on x86-64.
bool stores(uint32_t insn) {
  const auto bit = [insn](int n) { return ((insn >> n) & 1) != 0; };
  const uint32_t opc = (insn >> 22) & 3;
  switch ((insn >> 27) & 7) {
    // Single register: immediate, register offset, unscaled, atomic, authenticated.
    case 0b111:
      if (!bit(24) && bit(21)) {
        if (((insn >> 10) & 3) == 0) return !(bit(15) && ((insn >> 12) & 7) == 4);  // but LDAPR
        if (bit(10)) return false;  // loads with pointer authentication
      }
      return bit(26) ? !bit(22) : opc == 0;  // a vector register's opc<0> is L
    // Pair.
    case 0b101:
      return !bit(22);
    // Literal (loads only), or unscaled with release consistency.
    case 0b011:
      return bit(24) && opc == 0;
    // Vector structures; exclusive, acquire and release; compare-and-swap (pair).
    case 0b001:
      if (bit(26)) return !bit(22);
      if (bit(21) && (bit(23) || !bit(31))) return true;
      return !bit(22);
  }
  return false;
}

}  // namespace

bool faulting_access_was_write(const siginfo_t* info, const void* context) {
  const mcontext_t& m = static_cast<const ucontext_t*>(context)->uc_mcontext;
  const uint64_t esr = syndrome(m);
  const uint64_t exception_class = esr >> 26;
  if (exception_class == 0x24 || exception_class == 0x25) return (esr >> 6) & 1;  // WnR
  // Without the syndrome, the instruction tells: unless the fault was its own fetch.
  if (reinterpret_cast<uintptr_t>(info->si_addr) == m.pc) return false;
  return stores(*reinterpret_cast<const uint32_t*>(m.pc));
}

#else

bool faulting_access_was_write(const siginfo_t*, const void*) { return false; }

#endif

}  // namespace cpu_runtime::detail
