// The functions that a kernel source built to record its accesses calls (-fsanitize=thread, whose
// calls the runtime supplies itself instead of the thread sanitizer's library): each load, store,
// atomic function and fence of its code, in the checking mode's recorded run, goes to the record
// (access.h); at any other time they do only what the access itself does. Not part of a build
// that links the thread or address sanitizer.
#include <cstddef>
#include <cstdint>

#include "access.h"
#include "watchdog.h"

namespace cpu_runtime::detail {
namespace {

// The record is the runtime's: its thread must not give way in the middle of changing it.
inline void note(const volatile void* address, size_t size, bool write, bool atomic) {
  if (AccessRecord* r = recording) {
    const InRuntime in_runtime;
    r->access(const_cast<const void*>(address), size, write, atomic);
  }
}

inline void note_fence() {
  if (AccessRecord* r = recording) {
    const InRuntime in_runtime;
    r->fence();
  }
}

// Atomic functions take the memory order the code asked for; sequential consistency is at least
// that strong.
constexpr int kOrder = __ATOMIC_SEQ_CST;

}  // namespace

void record_wait(WaitKind kind) {
  if (AccessRecord* r = recording) {
    const InRuntime in_runtime;
    r->wait(kind);
  }
}

}  // namespace cpu_runtime::detail

using cpu_runtime::detail::kOrder;
using cpu_runtime::detail::note;
using cpu_runtime::detail::note_fence;

extern "C" {

void __tsan_init() {}
void __tsan_func_entry(void*) {}
void __tsan_func_exit() {}
void __tsan_vptr_update(void**, void*) {}
void __tsan_vptr_read(void**) {}

void __tsan_read_range(void* p, unsigned long size) { note(p, size, false, false); }
void __tsan_write_range(void* p, unsigned long size) { note(p, size, true, false); }

#define CPU_RUNTIME_PLAIN_ACCESSES(N)                                  \
  void __tsan_read##N(void* p) { note(p, N, false, false); }           \
  void __tsan_write##N(void* p) { note(p, N, true, false); }           \
  void __tsan_unaligned_read##N(void* p) { note(p, N, false, false); } \
  void __tsan_unaligned_write##N(void* p) { note(p, N, true, false); } \
  void __tsan_volatile_read##N(void* p) { note(p, N, false, false); }  \
  void __tsan_volatile_write##N(void* p) { note(p, N, true, false); }
CPU_RUNTIME_PLAIN_ACCESSES(1)
CPU_RUNTIME_PLAIN_ACCESSES(2)
CPU_RUNTIME_PLAIN_ACCESSES(4)
CPU_RUNTIME_PLAIN_ACCESSES(8)
CPU_RUNTIME_PLAIN_ACCESSES(16)
#undef CPU_RUNTIME_PLAIN_ACCESSES

// The atomic functions of each width: the access is recorded, then made.
#define CPU_RUNTIME_ATOMIC_READ_MODIFY_WRITE(N, T, op) \
  T __tsan_atomic##N##_##op(volatile T* a, T v, int) { \
    note(a, sizeof(T), true, true);                    \
    return __atomic_##op(a, v, kOrder);                \
  }
#define CPU_RUNTIME_ATOMICS(N, T)                                                             \
  T __tsan_atomic##N##_load(const volatile T* a, int) {                                       \
    note(a, sizeof(T), false, true);                                                          \
    return __atomic_load_n(a, kOrder);                                                        \
  }                                                                                           \
  void __tsan_atomic##N##_store(volatile T* a, T v, int) {                                    \
    note(a, sizeof(T), true, true);                                                           \
    __atomic_store_n(a, v, kOrder);                                                           \
  }                                                                                           \
  T __tsan_atomic##N##_exchange(volatile T* a, T v, int) {                                    \
    note(a, sizeof(T), true, true);                                                           \
    return __atomic_exchange_n(a, v, kOrder);                                                 \
  }                                                                                           \
  CPU_RUNTIME_ATOMIC_READ_MODIFY_WRITE(N, T, fetch_add)                                       \
  CPU_RUNTIME_ATOMIC_READ_MODIFY_WRITE(N, T, fetch_sub)                                       \
  CPU_RUNTIME_ATOMIC_READ_MODIFY_WRITE(N, T, fetch_and)                                       \
  CPU_RUNTIME_ATOMIC_READ_MODIFY_WRITE(N, T, fetch_or)                                        \
  CPU_RUNTIME_ATOMIC_READ_MODIFY_WRITE(N, T, fetch_xor)                                       \
  CPU_RUNTIME_ATOMIC_READ_MODIFY_WRITE(N, T, fetch_nand)                                      \
  int __tsan_atomic##N##_compare_exchange_strong(volatile T* a, T* expected, T v, int, int) { \
    note(a, sizeof(T), true, true);                                                           \
    return __atomic_compare_exchange_n(a, expected, v, false, kOrder, kOrder);                \
  }                                                                                           \
  int __tsan_atomic##N##_compare_exchange_weak(volatile T* a, T* expected, T v, int, int) {   \
    note(a, sizeof(T), true, true);                                                           \
    return __atomic_compare_exchange_n(a, expected, v, true, kOrder, kOrder);                 \
  }                                                                                           \
  T __tsan_atomic##N##_compare_exchange_val(volatile T* a, T expected, T v, int, int) {       \
    note(a, sizeof(T), true, true);                                                           \
    __atomic_compare_exchange_n(a, &expected, v, false, kOrder, kOrder);                      \
    return expected;                                                                          \
  }
CPU_RUNTIME_ATOMICS(8, int8_t)
CPU_RUNTIME_ATOMICS(16, int16_t)
CPU_RUNTIME_ATOMICS(32, int32_t)
CPU_RUNTIME_ATOMICS(64, int64_t)
#undef CPU_RUNTIME_ATOMICS
#undef CPU_RUNTIME_ATOMIC_READ_MODIFY_WRITE

void __tsan_atomic_thread_fence(int) {
  note_fence();
  __atomic_thread_fence(kOrder);
}
void __tsan_atomic_signal_fence(int) {
  note_fence();
  __atomic_signal_fence(kOrder);
}

}  // extern "C"
