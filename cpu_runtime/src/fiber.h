// Fibers: the threads of a taken-over block, each on a stack of its own, switched in user space
// on the processor thread that runs the block; the processor thread's own stack is the home fiber.
// The stacks come from one pool for the process, of a bounded number of stacks: a processor
// thread holds the ones its blocks need from its first taken-over block of a range of blocks to
// the end of the range, and waits while the pool has too few free.
#pragma once

#include <cstddef>
#include <cstdint>

// A switch of its own on x86-64 and ARM64; elsewhere the C library's ucontext.
#if defined(__x86_64__) || defined(__aarch64__)
#define CPU_RUNTIME_OWN_FIBER_SWITCH 1
#else
#include <ucontext.h>
#endif

namespace cpu_runtime::detail {

struct Fiber {
#if defined(CPU_RUNTIME_OWN_FIBER_SWITCH)
  // Where it resumes: its stack pointer, frame pointer and instruction.
  void* sp = nullptr;
  void* bp = nullptr;
  void* ip = nullptr;
#else
  ucontext_t context;
#endif
  char* guard = nullptr;  // its guard, right below its stack; null for the home fiber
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
#elif defined(__aarch64__)
// The same for ARM64, with `to` in x0. The frame pointer (x29) and the stack pointer cannot be
// declared clobbered; every other register the ABI has is, x19-x28, the link register and d8-d15
// among them. The resume point is a landing pad for an indirect branch, for builds that
// enforce them (BTI).
inline __attribute__((always_inline)) void switch_context(Fiber* from, Fiber* to) {
  register Fiber* x0 asm("x0") = to;
  register Fiber* x1 asm("x1") = from;
  asm volatile(
      "mov x16, sp\n\t"
      "str x16, [x1, %[sp]]\n\t"
      "str x29, [x1, %[bp]]\n\t"
      "adr x16, 1f\n\t"
      "str x16, [x1, %[ip]]\n\t"
      "ldr x16, [x0, %[sp]]\n\t"
      "mov sp, x16\n\t"
      "ldr x17, [x0, %[ip]]\n\t"
      "br x17\n"
      "1:\n\t"
      "hint #36\n\t"  // bti j
      "ldr x29, [x0, %[bp]]"
      : "+r"(x0), "+r"(x1)
      : [sp] "i"(offsetof(Fiber, sp)), [bp] "i"(offsetof(Fiber, bp)), [ip] "i"(offsetof(Fiber, ip))
      : "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15",
        "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28",
        "x30", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12",
        "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25",
        "v26", "v27", "v28", "v29", "v30", "v31", "memory", "cc");
}
#else
void switch_context(Fiber* from, Fiber* to);
#endif

#if defined(CPU_RUNTIME_OWN_FIBER_SWITCH)
// Fetches into the cache the lines of a fiber's stack that resuming it reads first: its frames at
// the switch. A fresh fiber has none.
inline void prefetch_resume(const Fiber* f) {
  const char* sp = static_cast<const char*>(f->sp);
  for (int line = 0; line < 3; ++line) __builtin_prefetch(sp + 64 * line);
}
#else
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

// Whether `address` lies in the guard below the stack of a fiber that this thread holds.
bool in_fiber_guard(uintptr_t address);

}  // namespace cpu_runtime::detail
