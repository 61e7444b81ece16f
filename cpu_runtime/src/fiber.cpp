#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "cancellation.h"
#include "stack_guard.h"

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

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// A stack and the guard below it.
size_t stack_span() { return stack_guard_size() + kFiberStack; }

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
#elif defined(__aarch64__)
// A fresh fiber's first switch lands here, with the fiber in x0; bti c lets an indirect branch
// land here in builds that enforce landing pads.
extern "C" void cpu_runtime_fiber_trampoline();
asm(R"(
  .pushsection .text
  .p2align 2
  .globl cpu_runtime_fiber_trampoline
  .hidden cpu_runtime_fiber_trampoline
  .type cpu_runtime_fiber_trampoline, %function
cpu_runtime_fiber_trampoline:
  .cfi_startproc
  .cfi_undefined x30
  hint #34
  mov x29, #0
  mov x30, #0
  bl cpu_runtime_fiber_start
  brk #1
  .cfi_endproc
  .size cpu_runtime_fiber_trampoline, .-cpu_runtime_fiber_trampoline
  .popsection
)");
#endif

// Stacks are mapped a slab at a time: one mapping per slab, and one call that gives back the
// memory of all its stacks.
constexpr unsigned kSlabStacks = 16;

struct Slab {
  char* mapping = nullptr;
  Fiber fibers[kSlabStacks];
};

size_t slab_bytes() { return kSlabStacks * stack_span(); }

// Each stack and its guard are two of the process's memory mappings, which the system
// limits (vm.max_map_count): the pool keeps to an eighth of them, and to at least enough for
// one block of 1024 threads.
size_t stack_budget() {
  size_t max_maps = 65530;
  if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    unsigned long value = 0;
    if (std::fscanf(f, "%lu", &value) == 1) max_maps = value;
    std::fclose(f);
  }
  return std::max<size_t>(1024, max_maps / 16);
}

void forget_stacks_after_fork();

// The process's stacks. Never destroyed, so that a launch while the process exits still finds it.
struct Stacks {
  // fork() waits for the launch in progress (the device holds the turn of launches across it),
  // and only launches use the pool, so it is never caught half-changed. Taking its lock before
  // the device's turn would keep that launch's threads from giving their stacks back.
  Stacks() : budget(stack_budget()) { pthread_atfork(nullptr, nullptr, forget_stacks_after_fork); }

  std::mutex lock;
  std::condition_variable freed;
  const size_t budget;
  std::vector<Slab*> slabs;
  std::vector<Fiber*> free;
  unsigned holders = 0;   // threads that hold fibers
  bool resident = false;  // whether a stack was used since the memory was last given back

  bool map_slab() {
    void* m = mmap(nullptr, slab_bytes(), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return false;
    auto slab = std::make_unique<Slab>();
    slab->mapping = static_cast<char*>(m);
    for (unsigned k = 0; k < kSlabStacks; ++k) {
      Fiber& f = slab->fibers[k];
      f.guard = slab->mapping + k * stack_span();
      f.top = f.guard + stack_span();
      if (mprotect(f.guard, stack_guard_size(), PROT_NONE) != 0) {
        munmap(m, slab_bytes());
        return false;
      }
#if defined(__SANITIZE_ADDRESS__)
      f.bottom = f.guard + stack_guard_size();
      f.size = kFiberStack;
#endif
    }
    for (Fiber& f : slab->fibers) free.push_back(&f);
    slabs.push_back(slab.release());
    return true;
  }

  // Whether the budget leaves room for another slab.
  bool can_map_more() const { return slabs.size() * kSlabStacks < budget; }

  // The memory of the stacks' pages below their top page, for each stack that used any: the next
  // use faults them in again as zeros. The top pages, which every block's threads use, stay.
  void give_memory_back() {
    const size_t pages = slab_bytes() / page_size();
    std::vector<unsigned char> in_memory(pages);
    for (Slab* slab : slabs) {
      if (mincore(slab->mapping, slab_bytes(), in_memory.data()) != 0) {
        madvise(slab->mapping, slab_bytes(), MADV_DONTNEED);
        continue;
      }
      for (unsigned k = 0; k < kSlabStacks; ++k) {
        const size_t first = (k * stack_span() + stack_guard_size()) / page_size();
        const size_t top_page = (k + 1) * stack_span() / page_size() - 1;
        for (size_t page = first; page < top_page; ++page) {
          if (!(in_memory[page] & 1)) continue;
          madvise(slab->mapping + first * page_size(), (top_page - first) * page_size(),
                  MADV_DONTNEED);
          break;
        }
      }
    }
    resident = false;
  }
};

Stacks& stacks() {
  static Stacks& s = *new Stacks;
  return s;
}

// This processor thread's: its own stack, the fibers it holds, and for the sanitizers which
// fiber runs.
struct Pool {
  Pool() { home.fresh = false; }
  Fiber home;
  std::vector<Fiber*> held;
  void (*held_main)() = nullptr;  // what the held fibers start in
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  Fiber* running = &home;
  Fiber* switched_from = nullptr;  // the fiber that resumed the running one
#endif
};

thread_local Pool* pool = nullptr;

// Frees this processor thread's pool when it ends.
struct PoolOwner {
  ~PoolOwner() {
    release_fibers();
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

// A fiber that starts afresh when next switched to, with nothing of what its stack held.
void reset(Fiber* f) {
  f->fresh = true;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(f->bottom, f->size);
#endif
#if defined(__SANITIZE_THREAD__)
  // A fiber's shadow stack still holds the frames it was in.
  if (f->tsan != nullptr) __tsan_destroy_fiber(f->tsan);
  f->tsan = nullptr;
#endif
}

// In a child made by fork, whose only thread is the one that forked: no thread holds the
// parent's stacks there, and none of them is of use.
void forget_stacks_after_fork() {
  Stacks& s = stacks();
  for (Slab* slab : s.slabs) {
    munmap(slab->mapping, slab_bytes());
    delete slab;
  }
  s.slabs.clear();
  s.free.clear();
  s.holders = 0;
  s.resident = false;
  if (pool != nullptr) pool->held.clear();
}

#if !defined(CPU_RUNTIME_OWN_FIBER_SWITCH)
// makecontext passes int arguments only: the fiber's address goes in two halves.
void ucontext_start(unsigned high, unsigned low) {
  cpu_runtime_fiber_start(reinterpret_cast<Fiber*>((uintptr_t{high} << 32) | low));
}
#endif

}  // namespace
}  // namespace cpu_runtime::detail

extern "C" void cpu_runtime_fiber_start(cpu_runtime::detail::Fiber* self) {
  cpu_runtime::detail::after_switch();
  self->main();
  __builtin_trap();  // a fiber's main never returns
}

namespace cpu_runtime::detail {

Fiber* home_fiber() { return &this_pool().home; }

Fiber* const* hold_fibers(unsigned n, void (*main)()) {
  Pool& p = this_pool();
  if (p.held.size() < n) {
    // All at once: a thread that holds some and waits for more could wait for another that
    // does the same.
    release_fibers();
    const NoCancellation waiting;
    Stacks& s = stacks();
    std::unique_lock<std::mutex> lock(s.lock);
    while (s.free.size() < n) {
      if (s.can_map_more() && s.map_slab()) continue;
      if (s.holders == 0) return nullptr;
      s.freed.wait(lock);
    }
    p.held.assign(s.free.end() - n, s.free.end());
    p.held_main = nullptr;
    s.free.resize(s.free.size() - n);
    ++s.holders;
    s.resident = true;
  }
  if (p.held_main != main) {
    for (Fiber* f : p.held) f->main = main;
    p.held_main = main;
  }
  return p.held.data();
}

void release_fibers() {
  if (pool == nullptr || pool->held.empty()) return;
  for (Fiber* f : pool->held) reset(f);
  Stacks& s = stacks();
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.free.insert(s.free.end(), pool->held.begin(), pool->held.end());
    if (--s.holders == 0 && s.resident) s.give_memory_back();
  }
  pool->held.clear();
  s.freed.notify_all();
}

void start_afresh(Fiber* f) {
  f->fresh = false;
#if defined(CPU_RUNTIME_OWN_FIBER_SWITCH)
  f->sp = f->top;
  f->ip = reinterpret_cast<void*>(&cpu_runtime_fiber_trampoline);
#else
  getcontext(&f->context);
  f->context.uc_stack.ss_sp = f->guard + stack_guard_size();
  f->context.uc_stack.ss_size = kFiberStack;
  f->context.uc_link = nullptr;
  const uintptr_t address = reinterpret_cast<uintptr_t>(f);
  makecontext(&f->context, reinterpret_cast<void (*)()>(&ucontext_start), 2,
              static_cast<unsigned>(address >> 32), static_cast<unsigned>(address));
#endif
}

#if !defined(CPU_RUNTIME_OWN_FIBER_SWITCH)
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
  for (Fiber* f : p->held) reset(f);
}

bool in_fiber_guard(uintptr_t address) {
  if (pool == nullptr) return false;
  for (const Fiber* f : pool->held) {
    const uintptr_t guard = reinterpret_cast<uintptr_t>(f->guard);
    if (address >= guard && address - guard < stack_guard_size()) return true;
  }
  return false;
}

}  // namespace cpu_runtime::detail
