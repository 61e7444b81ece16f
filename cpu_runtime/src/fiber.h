// Fibers: the threads of a taken-over block, each on a stack of its own, switched in user space
// on the processor thread that runs the block. Each processor thread keeps a pool of them, one per
// thread index of a block, reused from block to block; its own stack is the home fiber.
#pragma once

#include <cstdint>

namespace cpu_runtime::detail {

struct Fiber;

// This processor thread's own stack.
Fiber* home_fiber();
// Fiber k of the pool, made if need be, which starts in `main` when first switched to; null if
// no memory is left for its stack.
Fiber* pooled_fiber(unsigned k, void (*main)());
// Saves the running fiber `from` and resumes `to`; returns when something switches back.
void switch_fiber(Fiber* from, Fiber* to);

// For a fault or a deadlock that jumps from any fiber back to the home stack: before the jump,
// and after it once on the home stack, which leaves every fiber of the pool to start afresh.
void before_jump_home();
void abandon_fibers();

// Whether `address` lies in the guard page below a fiber's stack.
bool in_fiber_guard(uintptr_t address);

}  // namespace cpu_runtime::detail
