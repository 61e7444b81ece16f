// Fibers: the threads of a taken-over block, each on a stack of its own, switched in user space
// on the processor thread that runs the block; the processor thread's own stack is the home fiber.
// The stacks come from one pool for the process, of a bounded number of stacks: a processor
// thread holds the ones its blocks need from its first taken-over block of a range of blocks to
// the end of the range, and waits while the pool has too few free.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace cpu_runtime::detail {

struct Fiber {
#if defined(__x86_64__)
  // Where it resumes: its stack pointer, frame pointer and instruction.
  void* sp = nullptr;
  void* bp = nullptr;
  void* ip = nullptr;
#else
  ucontext_t context;
#endif
  char* guard = nullptr;  // its guard page, right below its stack; null for the home fiber
  char* top = nullptr;    // where its stack starts, page-aligned
  void (*main)() = nullptr;
  bool fresh = true;  // to be started at `main` when next switched to
#if defined(__SANITIZE_ADDRESS__)
  void* fake_stack = nullptr;
  const void* bottom = nullptr;
  size_t size = 0;
#endif
#if defined(__SANITIZE_THREAD__)
  void* tsan = nullptr;
#endif
};

// This processor thread's own stack.
Fiber* home_fiber();
// Every fiber has this much stack, whatever it runs.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kFiberStack = 256 * 1024;  // frames are larger with AddressSanitizer's redzones
#else
constexpr size_t kFiberStack = 64 * 1024;
#endif

// At least n fibers for the calling processor thread, each to start in `main` when first
// switched to, held until release_fibers(); waits while the pool has fewer free, and gives null
// only when no memory is left for them and no other thread holds any.
Fiber* const* hold_fibers(unsigned n, void (*main)());
// At the end of a range of blocks: the held fibers go back to the pool, to start afresh. Once no
// thread holds any, the pool gives the memory of their stacks back to the system.
void release_fibers();

// Makes a fresh fiber's context, at the start of its main.
void start_afresh(Fiber* f);

// What the sanitizers must be told of each switch.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void before_switch(Fiber* from, Fiber* to);
void after_switch();
#else
inline void before_switch(Fiber*, Fiber*) {}
inline void after_switch() {}
#endif

#if defined(__x86_64__)
// Saves the running fiber's stack and frame pointers and where it resumes, and resumes `to`, in
// rdi, where a fresh fiber's start finds itself. Every other register is declared clobbered, so
// the compiler saves only what is live, as a call would.
inline __attribute__((always_inline)) void switch_context(Fiber* from, Fiber* to) {
  asm volatile(
      "movq %%rbp, %c[bp](%%rsi)\n\t"
      "movq %%rsp, %c[sp](%%rsi)\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "movq %%rax, %c[ip](%%rsi)\n\t"
      "movq %c[sp](%%rdi), %%rsp\n\t"
      "jmpq *%c[ip](%%rdi)\n"
      "1:\n\t"
      "movq %c[bp](%%rdi), %%rbp"
      : "+S"(from), "+D"(to)
      : [sp] "i"(offsetof(Fiber, sp)), [bp] "i"(offsetof(Fiber, bp)), [ip] "i"(offsetof(Fiber, ip))
      : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm0",
        "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc");
}

// Fetches into the cache the lines of a fiber's stack that resuming it reads first: its frames at
// the switch. A fresh fiber has none.
inline void prefetch_resume(const Fiber* f) {
  const char* sp = static_cast<const char*>(f->sp);
  for (int line = 0; line < 3; ++line) __builtin_prefetch(sp + 64 * line);
}
#else
void switch_context(Fiber* from, Fiber* to);
inline void prefetch_resume(const Fiber*) {}
#endif

// Suspends the running fiber `from` and resumes `to`; returns when something switches back.
inline __attribute__((always_inline)) void switch_fiber(Fiber* from, Fiber* to) {
  if (to->fresh) start_afresh(to);
  before_switch(from, to);
  switch_context(from, to);
  after_switch();
}

// For a fault or a deadlock that jumps from any fiber back to the home stack: before the jump,
// and after it once on the home stack, which leaves every held fiber to start afresh.
void before_jump_home();
void abandon_fibers();

// Whether `address` lies in the guard page below the stack of a fiber that this thread holds.
bool in_fiber_guard(uintptr_t address);

}  // namespace cpu_runtime::detail
