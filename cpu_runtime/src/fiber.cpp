#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// Where a fresh fiber starts; called by name from assembly.
extern "C" void cpu_runtime_fiber_start(cpu_runtime::detail::Fiber* self);

namespace cpu_runtime::detail {

namespace {

// A kernel thread's frames are small; a kernel that needs more than this overflows, and is
// reported as doing so.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackSize = 256 * 1024;  // frames are larger with AddressSanitizer's redzones
#else
constexpr size_t kStackSize = 64 * 1024;
#endif
// The stacks start at different offsets in their mappings, so that their tops, which the
// threads of a block use in turn, do not all fall into the same cache sets.
constexpr size_t kColours = 64;
constexpr size_t kColourStep = 320;

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t stack_mapping_size() {
  const size_t bytes = kStackSize + kColours * kColourStep;
  return page_size() + (bytes + page_size() - 1) / page_size() * page_size();
}

#if defined(__x86_64__)
// A fresh fiber's first switch lands here, with the fiber in rdi.
extern "C" void cpu_runtime_fiber_trampoline();
asm(R"(
  .pushsection .text
  .p2align 4
  .globl cpu_runtime_fiber_trampoline
  .hidden cpu_runtime_fiber_trampoline
  .type cpu_runtime_fiber_trampoline, @function
cpu_runtime_fiber_trampoline:
  .cfi_startproc
  .cfi_undefined rip
  xorl %ebp, %ebp
  callq cpu_runtime_fiber_start
  ud2
  .cfi_endproc
  .size cpu_runtime_fiber_trampoline, .-cpu_runtime_fiber_trampoline
  .popsection
)");
#endif

struct Pool {
  Pool() { home.fresh = false; }

  Fiber home;
  std::vector<std::unique_ptr<Fiber>> fibers;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  Fiber* running = &home;
  Fiber* switched_from = nullptr;  // the fiber that resumed the running one
#endif

  ~Pool() {
    for (const auto& f : fibers) {
#if defined(__SANITIZE_THREAD__)
      if (f->tsan != nullptr) __tsan_destroy_fiber(f->tsan);
#endif
      if (f->mapping != nullptr) munmap(f->mapping, stack_mapping_size());
    }
  }
};

thread_local Pool* pool = nullptr;

// Frees this processor thread's pool when it ends.
struct PoolOwner {
  ~PoolOwner() {
    delete pool;
    pool = nullptr;
  }
};

Pool& this_pool() {
  if (pool == nullptr) {
    thread_local PoolOwner owner;
    pool = new Pool;
  }
  return *pool;
}

#if !defined(__x86_64__)
// makecontext passes int arguments only: the fiber's address goes in two halves.
void ucontext_start(unsigned high, unsigned low) {
  cpu_runtime_fiber_start(reinterpret_cast<Fiber*>((uintptr_t{high} << 32) | low));
}
#endif

bool map_stack(Fiber* f, unsigned k) {
  void* m = mmap(nullptr, stack_mapping_size(), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return false;
  if (mprotect(m, page_size(), PROT_NONE) != 0) {
    munmap(m, stack_mapping_size());
    return false;
  }
  f->mapping = static_cast<char*>(m);
  f->top = f->mapping + stack_mapping_size() - (k % kColours) * kColourStep;
#if defined(__SANITIZE_ADDRESS__)
  f->bottom = f->mapping + page_size();
  f->size = static_cast<size_t>(f->top - (f->mapping + page_size()));
#endif
  return true;
}

}  // namespace
}  // namespace cpu_runtime::detail

extern "C" void cpu_runtime_fiber_start(cpu_runtime::detail::Fiber* self) {
  cpu_runtime::detail::after_switch();
  self->main();
  __builtin_trap();  // a fiber's main never returns
}

namespace cpu_runtime::detail {

Fiber* home_fiber() { return &this_pool().home; }

Fiber* pooled_fiber(unsigned k, void (*main)()) {
  Pool& p = this_pool();
  while (p.fibers.size() <= k) p.fibers.push_back(std::make_unique<Fiber>());
  Fiber* f = p.fibers[k].get();
  if (f->mapping == nullptr && !map_stack(f, k)) return nullptr;
  f->main = main;
  return f;
}

void start_afresh(Fiber* f) {
  f->fresh = false;
#if defined(__x86_64__)
  f->sp = f->top;
  f->ip = reinterpret_cast<void*>(&cpu_runtime_fiber_trampoline);
#else
  getcontext(&f->context);
  f->context.uc_stack.ss_sp = f->mapping + page_size();
  f->context.uc_stack.ss_size = static_cast<size_t>(f->top - (f->mapping + page_size()));
  f->context.uc_link = nullptr;
  const uintptr_t address = reinterpret_cast<uintptr_t>(f);
  makecontext(&f->context, reinterpret_cast<void (*)()>(&ucontext_start), 2,
              static_cast<unsigned>(address >> 32), static_cast<unsigned>(address));
#endif
}

#if !defined(__x86_64__)
void switch_context(Fiber* from, Fiber* to) { swapcontext(&from->context, &to->context); }
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void before_switch(Fiber* from, Fiber* to) {
  Pool& p = *pool;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(&from->fake_stack, to->bottom, to->size);
#endif
#if defined(__SANITIZE_THREAD__)
  if (from->tsan == nullptr) from->tsan = __tsan_get_current_fiber();
  if (to->tsan == nullptr) to->tsan = __tsan_create_fiber(0);
  // Synchronising: what one thread of a block did before it waited happens before the rest.
  __tsan_switch_to_fiber(to->tsan, 0);
#endif
  p.switched_from = from;
  p.running = to;
}

// On the stack just resumed: tells AddressSanitizer, and learns the bounds of the stack left,
// which is how the home stack's become known.
void after_switch() {
#if defined(__SANITIZE_ADDRESS__)
  Pool& p = *pool;
  __sanitizer_finish_switch_fiber(p.running->fake_stack, &p.switched_from->bottom,
                                  &p.switched_from->size);
#endif
}
#endif

void before_jump_home() {
#if defined(__SANITIZE_THREAD__)
  // The jump finds its buffer among the home fiber's.
  if (pool != nullptr && pool->running != &pool->home) {
    __tsan_switch_to_fiber(pool->home.tsan, 0);
  }
#endif
}

void abandon_fibers() {
  Pool* p = pool;
  if (p == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
  if (p->running != &p->home) {
    __sanitizer_start_switch_fiber(nullptr, p->home.bottom, p->home.size);
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
  }
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  p->running = &p->home;
#endif
  for (const auto& f : p->fibers) {
    f->fresh = true;
#if defined(__SANITIZE_ADDRESS__)
    if (f->mapping != nullptr) ASAN_UNPOISON_MEMORY_REGION(f->bottom, f->size);
#endif
#if defined(__SANITIZE_THREAD__)
    // A fiber's shadow stack still holds the frames it was in.
    if (f->tsan != nullptr) __tsan_destroy_fiber(f->tsan);
    f->tsan = nullptr;
#endif
  }
}

bool in_fiber_guard(uintptr_t address) {
  if (pool == nullptr) return false;
  for (const auto& f : pool->fibers) {
    const uintptr_t guard = reinterpret_cast<uintptr_t>(f->mapping);
    if (f->mapping != nullptr && address >= guard && address - guard < page_size()) return true;
  }
  return false;
}

}  // namespace cpu_runtime::detail
