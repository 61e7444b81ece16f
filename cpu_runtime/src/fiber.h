// Fibers: the threads of a taken-over block, each on a stack of its own, switched in user space
// on the processor thread that runs the block. Each processor thread keeps a pool of them, one per
// thread index of a block, reused from block to block; its own stack is the home fiber.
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
  char* mapping = nullptr;  // its guard page, then its stack; null for the home fiber
  char* top = nullptr;      // where its stack starts, 16-byte aligned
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
// Fiber k of the pool, made if need be, which starts in `main` when first switched to; null if
// no memory is left for its stack.
Fiber* pooled_fiber(unsigned k, void (*main)());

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
#else
void switch_context(Fiber* from, Fiber* to);
#endif

// Brings the top of a suspended fiber's stack towards the cache, where it resumes; a block's
// threads take turns, so this is done for the one after the next.
inline void prefetch_stack(const Fiber* f) {
#if defined(__x86_64__)
  // Above its stack pointer are the frames it resumes in, below it those it calls next. A fresh
  // fiber starts at the top.
  if (f == nullptr) return;
  const char* sp = f->fresh ? f->top : static_cast<const char*>(f->sp);
  if (sp == nullptr) return;  // a thread that has returned, or one that runs on its own stack
  for (int line = -4; line < 4; ++line) __builtin_prefetch(sp + 64 * line, 1);
#else
  (void)f;
#endif
}

// Suspends the running fiber `from` and resumes `to`; returns when something switches back.
inline __attribute__((always_inline)) void switch_fiber(Fiber* from, Fiber* to) {
  if (to->fresh) start_afresh(to);
  before_switch(from, to);
  switch_context(from, to);
  after_switch();
}

// For a fault or a deadlock that jumps from any fiber back to the home stack: before the jump,
// and after it once on the home stack, which leaves every fiber of the pool to start afresh.
void before_jump_home();
void abandon_fibers();

// Whether `address` lies in the guard page below a fiber's stack.
bool in_fiber_guard(uintptr_t address);

}  // namespace cpu_runtime::detail
