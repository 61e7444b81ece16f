// Kernels that access memory outside their buffers, divide by zero, execute an illegal or trap
// instruction or fail an assertion fault as they would on a GPU: the launch is aborted, one line
// on standard error says which thread of which kernel did what, and the next call that waits for
// the device returns the fault's status, as does every call after it. Such a fault lasts as long
// as the process, so ctest runs each test in a process of its own.
#undef NDEBUG  // assert() in kernel code, in an optimised build too
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gpu_conventions.h"
#include "text_pattern.h"

namespace {

// Threads 0 to N write; thread N writes one element past the end.
__global__ void write_through_end(float* values, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) > N) return;
  values[i] = 1.0f;
}

// Thread N - 1 reads one element past the end of `in`.
__global__ void read_past_end(float* out, float* in, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  out[i] = in[i + 1];
}

// Every thread of a 2-D grid of 2-D blocks writes its own element, row-major by block.
__global__ void write_per_thread(float* out) {
  const unsigned block = blockIdx.y * gridDim.x + blockIdx.x;
  const unsigned thread = threadIdx.y * blockDim.x + threadIdx.x;
  out[block * blockDim.x * blockDim.y + thread] = 2.0f;
}

// Each thread stages a value in shared memory and, after a barrier, writes its neighbour's.
__global__ void write_after_barrier(float* values) {
  __shared__ float staged[256];
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  staged[threadIdx.x] = 1.0f;
  __syncthreads();
  values[i] = staged[(threadIdx.x + 1) % blockDim.x];
}

// After a barrier, thread 3 needs more stack than a thread of a cooperating block has: `bytes`
// that it allocates, or a frame of 256 KiB. The compiler probes either in steps (of 64 KiB on
// ARM64), none of which may step over the stack's guard.
__global__ void overflow_after_barrier(int* values, int bytes) {
  __syncthreads();
  if (threadIdx.x != 3) return;
  volatile char* frame = static_cast<volatile char*>(__builtin_alloca(bytes));
  frame[0] = 1;
  values[0] = frame[0];
}

// The bytes it touches depend on the block, so no compiler can shrink the frame to them.
__device__ __attribute__((noinline)) int large_frame(unsigned seed) {
  volatile char frame[256 << 10];
  frame[seed] = 1;
  frame[sizeof frame - 1 - seed] = 1;
  return frame[seed] + frame[sizeof frame - 1 - seed];
}

__global__ void large_frame_after_barrier(int* values) {
  __syncthreads();
  if (threadIdx.x != 3) return;
  values[0] = large_frame(blockIdx.x);
}

// Thread 0 waits at a barrier that its warp's other lanes cannot reach while they wait for it.
__global__ void barrier_against_warp(int* values) {
  if (threadIdx.x == 0) {
    __syncthreads();
  } else {
    __syncwarp();
  }
  values[threadIdx.x] = 1;
}

// Device memory filled with `value`. Never freed: after a fault every call fails.
float* filled(size_t n, float value) {
  float* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, n * sizeof(float)), cudaSuccess);
  const std::vector<float> host(n, value);
  EXPECT_EQ(cudaMemcpy(p, host.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  return p;
}

std::string hex(const void* p) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return text;
}

// The report of a thread's access `bytes_past` bytes past the end of an allocation.
std::string past_end_report(const std::string& kernel, const std::string& coordinates,
                            const char* access, const float* start, size_t count) {
  return "cpu runtime: kernel " + kernel + ", " + coordinates + ": " + access + " " +
         hex(start + count) + ", 0 bytes past the end of the " +
         std::to_string(count * sizeof(float)) + "-byte allocation at " + hex(start) +
         "; the launch was aborted\n";
}

class KernelFault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cudaPeekAtLastError(), cudaSuccess) << "run one test a process";
    testing::internal::CaptureStderr();
  }

  // After the faulting launch: the report, then the copy back and every later call report the
  // fault, the buffers around it and host memory are as they were.
  void expect_fault_surfaces(const std::string& report, const float* neighbour, size_t size,
                             float value, cudaError_t status = cudaErrorIllegalAddress) {
    EXPECT_EQ(testing::internal::GetCapturedStderr(), report);
    std::vector<float> host(4, 7.0f);
    EXPECT_EQ(cudaMemcpy(host.data(), neighbour, 4 * sizeof(float), cudaMemcpyDeviceToHost),
              status);
    EXPECT_EQ(host, std::vector<float>(4, 7.0f));
    EXPECT_EQ(cudaDeviceSynchronize(), status);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), status);
    EXPECT_EQ(cudaGetLastError(), status);
    EXPECT_EQ(cudaGetLastError(), status);
    // Device memory is host memory here: look at the neighbour directly, since no copy works
    // any more. The faulting kernel did not reach it.
    EXPECT_EQ(std::vector<float>(neighbour, neighbour + size), std::vector<float>(size, value));
  }
};

// 4 MiB: the allocation ends at its guard page.
TEST_F(KernelFault, WritingOnePastTheEndOfAWholeNumberOfPagesIsCaughtAtTheGuardPage) {
  const int n = 1 << 20;  // big enough to run on every worker
  float* values = filled(n, 0.0f);
  const float* neighbour = filled(64, 3.0f);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n + 1, 256)), dim3(256));
  EXPECT_EQ(cudaLaunchKernelEx(&config, write_through_end, values, n), cudaSuccess);
  // Nothing is reported before a call waits for the device.
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  expect_fault_surfaces(past_end_report("write_through_end", "block (4096, 0, 0) thread (0, 0, 0)",
                                        "write to", values, n),
                        neighbour, 64, 3.0f);
}

// 4000 bytes: the element past the end lies in the slack before the next multiple of 256.
TEST_F(KernelFault, WritingOnePastTheEndIntoTheSlackIsCaught) {
  const int n = 1000;
  float* values = filled(n, 0.0f);
  const float* neighbour = filled(16, 4.0f);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n + 1, 512)), dim3(512));
  EXPECT_EQ(cudaLaunchKernelEx(&config, write_through_end, values, n), cudaSuccess);
  expect_fault_surfaces(past_end_report("write_through_end", "block (1, 0, 0) thread (488, 0, 0)",
                                        "write to", values, n),
                        neighbour, 16, 4.0f);
}

TEST_F(KernelFault, ReadingOnePastTheEndAtTheGuardPageIsCaught) {
  const int n = 1024;
  float* in = filled(n, 2.0f);
  float* out = filled(n, 0.0f);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n, 512)), dim3(512));
  EXPECT_EQ(cudaLaunchKernelEx(&config, read_past_end, out, in, n), cudaSuccess);
  expect_fault_surfaces(
      past_end_report("read_past_end", "block (1, 0, 0) thread (511, 0, 0)", "read of", in, n), in,
      n, 2.0f);
}

// The hardware sees no read of the slack: the bytes are the allocation's own page.
TEST_F(KernelFault, ReadingWithinTheSlackIsNotCaught) {
  const int n = 1000;
  float* in = filled(n, 2.0f);
  float* out = filled(n, 0.0f);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n, 512)), dim3(512));
  EXPECT_EQ(cudaLaunchKernelEx(&config, read_past_end, out, in, n), cudaSuccess);
  std::vector<float> host(n);
  EXPECT_EQ(cudaMemcpy(host.data(), out, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host[0], 2.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(KernelFault, WritingThroughANullPointerIsAnIllegalAddress) {
  const float* neighbour = filled(16, 5.0f);
  const int n = 4096;
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n, 512)), dim3(512));
  EXPECT_EQ(cudaLaunchKernelEx(&config, write_through_end, static_cast<float*>(nullptr), n - 1),
            cudaSuccess);
  expect_fault_surfaces(
      "cpu runtime: kernel write_through_end, block (0, 0, 0) thread (0, 0, 0): write to 0x0, "
      "through a null pointer; the launch was aborted\n",
      neighbour, 16, 5.0f);
}

// The buffer is one element short: the last thread of the last block faults.
TEST_F(KernelFault, TheReportGivesTheFaultingThreadsCoordinatesInEveryDimension) {
  const dim3 grid(2, 3);
  const dim3 block(4, 2);
  const size_t n = 2 * 3 * 4 * 2 - 1;
  float* out = filled(n, 0.0f);
  const cudaLaunchConfig_t config = default_launch(grid, block);
  EXPECT_EQ(cudaLaunchKernelEx(&config, write_per_thread, out), cudaSuccess);
  expect_fault_surfaces(
      past_end_report("write_per_thread", "block (1, 2, 0) thread (3, 1, 0)", "write to", out, n),
      out, n - 1, 2.0f);
}

// Enough kernel threads for a part on every worker; the faulting thread lies in block 2734.
constexpr int kLarge = 1 << 20;
constexpr int kBad = 700000;
const std::string kBadBlock = "block (2734, 0, 0)";
const std::string kBadThread = kBadBlock + " thread (96, 0, 0)";

const cudaLaunchConfig_t kLargeLaunch = default_launch(dim3(blocks_for(kLarge, 256)), dim3(256));

// Thread `bad` divides by zero, executes an illegal instruction, a breakpoint or a trap; every
// other thread writes its element.
__global__ void divide_by_zero(int* values, int bad, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  values[i] = 1000 / (static_cast<int>(i) - bad);
}

// The processor's undefined instruction.
__global__ void illegal_instruction(int* values, int bad, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
#if defined(__aarch64__)
  if (static_cast<int>(i) == bad) asm volatile("udf #0");
#else
  if (static_cast<int>(i) == bad) asm volatile("ud2");
#endif
  values[i] = 1;
}

__global__ void breakpoint(int* values, int bad, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
#if defined(__aarch64__)
  if (static_cast<int>(i) == bad) asm volatile("brk #0");
#else
  if (static_cast<int>(i) == bad) asm volatile("int3");
#endif
  values[i] = 1;
}

// The compiler's trap: an undefined instruction on x86-64 (ud2), a breakpoint on ARM64 (brk).
__global__ void builtin_trap(int* values, int bad, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  if (static_cast<int>(i) == bad) __builtin_trap();
  values[i] = 1;
}

// The device's trap, as CUDA names it.
__global__ void trap(int* values, int bad, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  if (static_cast<int>(i) == bad) __trap();
  values[i] = 1;
}

int* device_ints(int n, int value) {
  int* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, n * sizeof(int)), cudaSuccess);
  const std::vector<int> host(n, value);
  EXPECT_EQ(cudaMemcpy(p, host.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  return p;
}

struct InstructionCase {
  const char* name;
  cudaError_t (*launch)(int* values);
  const char* kernel;
  const char* what;
  cudaError_t status;
};

// What builtin_trap's instruction is reported as.
#if defined(__aarch64__)
const char* const kBuiltinTrapFault = "trap instruction";
constexpr cudaError_t kBuiltinTrapStatus = cudaErrorLaunchFailure;
#else
const char* const kBuiltinTrapFault = "illegal instruction";
constexpr cudaError_t kBuiltinTrapStatus = cudaErrorIllegalInstruction;
#endif

const InstructionCase kInstructionCases[] = {
#if !defined(__aarch64__)
    // ARM64 divides by zero without a trap (AnIntegerDivisionByZeroGivesZeroOnArm64).
    {"DivisionByZero",
     [](int* v) { return cudaLaunchKernelEx(&kLargeLaunch, divide_by_zero, v, kBad, kLarge); },
     "divide_by_zero", "integer division by zero", cudaErrorLaunchFailure},
#endif
    {"IllegalInstruction",
     [](int* v) { return cudaLaunchKernelEx(&kLargeLaunch, illegal_instruction, v, kBad, kLarge); },
     "illegal_instruction", "illegal instruction", cudaErrorIllegalInstruction},
    {"BuiltinTrap",
     [](int* v) { return cudaLaunchKernelEx(&kLargeLaunch, builtin_trap, v, kBad, kLarge); },
     "builtin_trap", kBuiltinTrapFault, kBuiltinTrapStatus},
    {"Breakpoint",
     [](int* v) { return cudaLaunchKernelEx(&kLargeLaunch, breakpoint, v, kBad, kLarge); },
     "breakpoint", "trap instruction", cudaErrorLaunchFailure},
    {"Trap", [](int* v) { return cudaLaunchKernelEx(&kLargeLaunch, trap, v, kBad, kLarge); },
     "trap", "trap instruction", cudaErrorLaunchFailure},
};

// Each case's name ends its test's name.
void PrintTo(const InstructionCase& c, std::ostream* os) { *os << c.name; }

class KernelFaultInstruction : public KernelFault,
                               public ::testing::WithParamInterface<InstructionCase> {};

TEST_P(KernelFaultInstruction, IsReportedWithItsThreadAndFailsTheNextCallThatWaits) {
  const InstructionCase& c = GetParam();
  int* values = device_ints(kLarge, 0);
  const float* neighbour = filled(16, 6.0f);
  EXPECT_EQ(c.launch(values), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  expect_fault_surfaces("cpu runtime: kernel " + std::string(c.kernel) + ", " + kBadThread + ": " +
                            c.what + "; the launch was aborted\n",
                        neighbour, 16, 6.0f, c.status);
}

INSTANTIATE_TEST_SUITE_P(Each, KernelFaultInstruction, ::testing::ValuesIn(kInstructionCases));

#if defined(__aarch64__)
// ARM64's integer division gives 0 for a zero divisor where x86-64 traps; a GPU gives a value
// too. The kernel runs to its end and nothing is reported.
TEST_F(KernelFault, AnIntegerDivisionByZeroGivesZeroOnArm64) {
  int* values = device_ints(kLarge, -1);
  EXPECT_EQ(cudaLaunchKernelEx(&kLargeLaunch, divide_by_zero, values, kBad, kLarge), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(values[kBad], 0);
  EXPECT_EQ(values[kBad - 3], -333);
  EXPECT_EQ(values[kBad + 7], 142);
  EXPECT_EQ(values[0], 1000 / -kBad);
}
#endif

__global__ void assert_positive(const int* values, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  assert(values[i] > 0);
}
constexpr int kAssertLine = __LINE__ - 2;

// The C library prints the assertion, then the runtime names the block: running the launch
// again to find the thread would print the assertion a second time.
TEST_F(KernelFault, AFailedAssertionIsPrintedOnceAndFailsTheNextCallThatWaits) {
  int* values = device_ints(kLarge, 1);
  const int zero = 0;
  ASSERT_EQ(cudaMemcpy(values + kBad, &zero, sizeof zero, cudaMemcpyHostToDevice), cudaSuccess);
  const float* neighbour = filled(16, 6.0f);
  EXPECT_EQ(cudaLaunchKernelEx(&kLargeLaunch, assert_positive, values, kLarge), cudaSuccess);
  // The C library prints the function as the compiler spells it.
#ifdef __clang__
  const char* function = "void (anonymous namespace)::assert_positive(const int *, int)";
#else
  const char* function = "void {anonymous}::assert_positive(const int*, int)";
#endif
  const std::string assertion = std::string(program_invocation_short_name) +
                                ": tests/kernel_fault_test.cpp:" + std::to_string(kAssertLine) +
                                ": " + function + ": Assertion `values[i] > 0' failed.\n";
  expect_fault_surfaces(assertion + "cpu runtime: kernel assert_positive, " + kBadBlock +
                            ": a thread failed an assertion; the launch was aborted\n",
                        neighbour, 16, 6.0f, cudaErrorAssert);
}

// Each thread takes the index its element holds and marks it taken with one past the end; thread
// N - 1 holds N, one past the end of `out`. Run again, thread 0 finds its index taken and writes
// 4 bytes further on: not the thread, nor the address, that faulted first.
__global__ void consume_index(int* out, int* index, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  const int j = index[i];
  index[i] = N + 1;
  out[j] = static_cast<int>(i);
}

// Launches consume_index over n elements; returns `out`.
int* consume_indexes(int n) {
  int* out = device_ints(n, 0);
  std::vector<int> host(n);
  for (int i = 0; i < n; ++i) host[i] = i;
  host[n - 1] = n;
  int* index = nullptr;
  EXPECT_EQ(cudaMalloc(&index, n * sizeof(int)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(index, host.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n, 256)), dim3(256));
  EXPECT_EQ(cudaLaunchKernelEx(&config, consume_index, out, index, n), cudaSuccess);
  return out;
}

const std::string kNotIdentified =
    "; its thread could not be identified because the kernel changed memory it reads before the "
    "fault; the launch was aborted\n";

// 4 MiB: one past the end is the guard page, and the handler saw which block ran.
TEST_F(KernelFault, AKernelThatChangesItsInputIsReportedByTheBlockThatFaulted) {
  const float* neighbour = filled(16, 6.0f);
  const int* out = consume_indexes(kLarge);
  expect_fault_surfaces("cpu runtime: kernel consume_index, block (4095, 0, 0): write to " +
                            hex(out + kLarge) + ", 0 bytes past the end of the " +
                            std::to_string(kLarge * sizeof(int)) + "-byte allocation at " +
                            hex(out) + kNotIdentified,
                        neighbour, 16, 6.0f);
}

// Block 0 waits for the grid's last block, which faults before it sets the flag.
__global__ void fault_in_the_awaited_block(int* flag, int* target) {
  if (blockIdx.x == gridDim.x - 1 && threadIdx.x == 0) {
    *target = 1;
    atomicExch(flag, 1);
  }
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    while (atomicAdd(flag, 0) == 0) {
    }
  }
}

// A grid that the device holds at once: the run that looks for the faulting thread, one thread
// at a time, cannot run the last block while block 0 waits for it, and says so.
TEST_F(KernelFault, AFaultInABlockThatAnotherWaitsForIsReportedByItsBlock) {
  cudaDeviceProp device;
  ASSERT_EQ(cudaGetDeviceProperties(&device, 0), cudaSuccess);
  const unsigned blocks = device.multiProcessorCount * device.maxBlocksPerMultiProcessor;
  if (blocks < 2) GTEST_SKIP() << "the device holds one block at once";
  const float* neighbour = filled(16, 6.0f);
  int* flag = nullptr;
  ASSERT_EQ(cudaMalloc(&flag, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(flag, 0, sizeof(int)), cudaSuccess);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(64));
  EXPECT_EQ(cudaLaunchKernelEx(&config, fault_in_the_awaited_block, flag, nullptr), cudaSuccess);
  expect_fault_surfaces("cpu runtime: kernel fault_in_the_awaited_block, block (" +
                            std::to_string(blocks - 1) +
                            ", 0, 0): write to 0x0, through a null pointer; its thread could not "
                            "be identified because a block waits for later blocks, which a run "
                            "of one thread at a time cannot run beside it; the launch was "
                            "aborted\n",
                        neighbour, 16, 6.0f);
}

// 4000 bytes: one past the end is the slack, written with no signal, so no block is known.
TEST_F(KernelFault, AKernelThatChangesItsInputAndWritesTheSlackIsReportedWithoutAThread) {
  const float* neighbour = filled(16, 6.0f);
  const int* out = consume_indexes(1000);
  expect_fault_surfaces("cpu runtime: kernel consume_index: write to " + hex(out + 1000) +
                            ", 0 bytes past the end of the 4000-byte allocation at " + hex(out) +
                            kNotIdentified,
                        neighbour, 16, 6.0f);
}

// Element -1 of an allocation that has another mapped right below it lies in that one's guard
// page; the report names the allocation whose start the access missed.
__global__ void copy_previous(float* out, const float* in, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  out[i] = in[static_cast<int>(i) - 1];
}

__global__ void write_previous(float* out, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  out[static_cast<int>(i) - 1] = 1.0f;
}

constexpr int kPage = 1024;  // floats in a 4096-byte allocation

struct BeforeStartCase {
  const char* name;
  cudaError_t (*launch)(float* upper);
  const char* kernel;
  const char* access;
};

const cudaLaunchConfig_t kPageLaunch = default_launch(dim3(kPage / 256), dim3(256));

const BeforeStartCase kBeforeStartCases[] = {
    {"Read",
     [](float* upper) {
       return cudaLaunchKernelEx(&kPageLaunch, copy_previous, filled(kPage, 0.0f), upper, kPage);
     },
     "copy_previous", "read of"},
    {"Write",
     [](float* upper) { return cudaLaunchKernelEx(&kPageLaunch, write_previous, upper, kPage); },
     "write_previous", "write to"},
};

void PrintTo(const BeforeStartCase& c, std::ostream* os) { *os << c.name; }

class KernelFaultBeforeStart : public KernelFault,
                               public ::testing::WithParamInterface<BeforeStartCase> {};

TEST_P(KernelFaultBeforeStart, TheReportNamesTheAllocationWhoseStartTheAccessMissed) {
  const BeforeStartCase& c = GetParam();
  // 4096-byte allocations until two are mapped next to each other, in the order the system
  // maps them (downwards on Linux, upwards under qemu-user): the lower one's 4096 bytes, then
  // its guard page, then the upper one.
  float* previous = filled(kPage, 3.0f);
  float* next = filled(kPage, 3.0f);
  for (int k = 0; k < 16 && next + 2 * kPage != previous && previous + 2 * kPage != next; ++k) {
    previous = next;
    next = filled(kPage, 3.0f);
  }
  float* const lower = std::min(previous, next);
  float* const upper = std::max(previous, next);
  ASSERT_EQ(lower + 2 * kPage, upper) << "no two allocations were mapped next to each other";
  EXPECT_EQ(c.launch(upper), cudaSuccess);
  expect_fault_surfaces("cpu runtime: kernel " + std::string(c.kernel) +
                            ", block (0, 0, 0) thread (0, 0, 0): " + c.access + " " +
                            hex(upper - 1) +
                            ", 4 bytes before the start of the 4096-byte "
                            "allocation at " +
                            hex(upper) + "; the launch was aborted\n",
                        lower, kPage, 3.0f);
}

INSTANTIATE_TEST_SUITE_P(Each, KernelFaultBeforeStart, ::testing::ValuesIn(kBeforeStartCases));

// The classic stencil bug, element -1 of an allocation smaller than a page, and one past the
// end: both land in the allocation's own page, in the filled bytes before its start and after
// its end, for every kind of memory the runtime maps.
struct KindCase {
  const char* name;
  cudaError_t (*allocate)(void** p, size_t size);
  const char* kind;  // as the report names it
};

const KindCase kKindCases[] = {
    {"Device", [](void** p, size_t size) { return cudaMalloc(p, size); }, "allocation"},
    {"Pinned", [](void** p, size_t size) { return cudaMallocHost(p, size); }, "host allocation"},
    {"Managed", [](void** p, size_t size) { return cudaMallocManaged(p, size); },
     "managed allocation"},
};

// Where the write lands: launched on 100 floats, each 2.
struct PlaceCase {
  const char* name;
  cudaError_t (*launch)(float* values);
  const char* kernel;
  const char* thread;
  ptrdiff_t element;  // the element written
  const char* where;
};

const cudaLaunchConfig_t kBlockLaunch = default_launch(dim3(1), dim3(128));

const PlaceCase kPlaceCases[] = {
    {"ElementMinusOne",
     [](float* v) { return cudaLaunchKernelEx(&kBlockLaunch, write_previous, v, 100); },
     "write_previous", "0", -1, "4 bytes before the start of"},
    {"OnePastTheEnd",
     [](float* v) { return cudaLaunchKernelEx(&kBlockLaunch, write_through_end, v, 100); },
     "write_through_end", "100", 100, "0 bytes past the end of"},
};

// Every place in every kind.
struct FillCase {
  KindCase kind;
  PlaceCase place;
};

std::vector<FillCase> fill_cases() {
  std::vector<FillCase> cases;
  for (const KindCase& kind : kKindCases) {
    for (const PlaceCase& place : kPlaceCases) cases.push_back({kind, place});
  }
  return cases;
}

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.kind.name << c.place.name; }

class KernelFaultOfKind : public KernelFault, public ::testing::WithParamInterface<FillCase> {};

TEST_P(KernelFaultOfKind, AWriteIntoTheFillAroundASmallAllocationIsCaught) {
  const auto& [kind, place] = GetParam();
  void* p = nullptr;
  ASSERT_EQ(kind.allocate(&p, 100 * sizeof(float)), cudaSuccess);
  float* values = static_cast<float*>(p);
  const std::vector<float> host(100, 2.0f);
  ASSERT_EQ(cudaMemcpy(values, host.data(), 100 * sizeof(float), cudaMemcpyDefault), cudaSuccess);
  const float* neighbour = filled(16, 4.0f);
  EXPECT_EQ(place.launch(values), cudaSuccess);
  expect_fault_surfaces("cpu runtime: kernel " + std::string(place.kernel) +
                            ", block (0, 0, 0) thread (" + place.thread + ", 0, 0): write to " +
                            hex(values + place.element) + ", " + place.where + " the 400-byte " +
                            kind.kind + " at " + hex(values) + "; the launch was aborted\n",
                        neighbour, 16, 4.0f);
}

INSTANTIATE_TEST_SUITE_P(Each, KernelFaultOfKind, ::testing::ValuesIn(fill_cases()));

// Only the grid's first thread does anything: it writes through a null pointer, so the launch
// ends at once however many threads it has.
__global__ void write_in_first_thread(int* p) {
  if ((blockIdx.x | blockIdx.y | blockIdx.z | threadIdx.x | threadIdx.y | threadIdx.z) == 0) *p = 1;
}

__device__ int device_variable[4];
CPU_RUNTIME_SYMBOL(device_variable)

// The memory calls after a fault: those that wait for the device surface it, and from then on
// every call returns it, touching nothing.
TEST_F(KernelFault, EveryMemoryCallReturnsTheFaultOnceItHasSurfaced) {
  float* values = filled(16, 5.0f);
  void* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
  std::vector<int> host(4, 7);
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(32));
  ASSERT_EQ(cudaLaunchKernelEx(&config, write_in_first_thread, static_cast<int*>(nullptr)),
            cudaSuccess);
  // A copy to a symbol waits for the device: the fault, whatever the symbol.
  EXPECT_EQ(cudaMemcpyToSymbol(host, host.data(), 4), cudaErrorIllegalAddress);
  size_t pitch = 0;
  void* p = nullptr;
  cudaPointerAttributes attributes;
  const std::function<cudaError_t()> calls[] = {
      [&] { return cudaMemset(values, 0, 16); },
      [&] { return cudaMemset2D(values, 16, 0, 16, 2); },
      [&] { return cudaMemcpyAsync(host.data(), values, 16, cudaMemcpyDeviceToHost); },
      [&] { return cudaMemcpy2D(host.data(), 8, values, 8, 8, 2, cudaMemcpyDeviceToHost); },
      [&] { return cudaMemcpyFromSymbol(host.data(), device_variable, 16); },
      [&] { return cudaMemcpyToSymbol(device_variable, host.data(), 16); },
      [&] { return cudaGetSymbolAddress(&p, device_variable); },
      [&] { return cudaMallocHost(&p, 16); },
      [&] { return cudaMallocManaged(&p, 16); },
      [&] { return cudaMallocPitch(&p, &pitch, 16, 2); },
      [&] { return cudaFreeHost(pinned); },
      [&] { return cudaHostRegister(host.data(), 16, 0); },
      [&] { return cudaHostGetDevicePointer(&p, pinned, 0); },
      [&] { return cudaPointerGetAttributes(&attributes, values); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call(), cudaErrorIllegalAddress);
    EXPECT_EQ(host, std::vector<int>(4, 7));
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(std::vector<float>(values, values + 16), std::vector<float>(16, 5.0f));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cpu runtime: kernel write_in_first_thread, block (0, 0, 0) thread (0, 0, 0): write "
            "to 0x0, through a null pointer; the launch was aborted\n");
}

struct HugeGridCase {
  const char* name;
  dim3 block;
};

void PrintTo(const HugeGridCase& c, std::ostream* os) { *os << c.name; }

class KernelFaultHugeGrid : public KernelFault,
                            public ::testing::WithParamInterface<HugeGridCase> {};

// 2^60 blocks: 2^70 threads of 1024 a block, 2^64 of 16, which wrap to 0 in 64 bits.
TEST_P(KernelFaultHugeGrid, EveryThreadOfALegalGridRuns) {
  const float* neighbour = filled(16, 5.0f);
  const cudaLaunchConfig_t config =
      default_launch(dim3(1u << 30, 1u << 15, 1u << 15), GetParam().block);
  EXPECT_EQ(cudaLaunchKernelEx(&config, write_in_first_thread, static_cast<int*>(nullptr)),
            cudaSuccess);
  expect_fault_surfaces(
      "cpu runtime: kernel write_in_first_thread, block (0, 0, 0) thread (0, 0, 0): write to 0x0, "
      "through a null pointer; the launch was aborted\n",
      neighbour, 16, 5.0f);
}

INSTANTIATE_TEST_SUITE_P(Each, KernelFaultHugeGrid,
                         ::testing::Values(HugeGridCase{"1024", dim3(1024)},
                                           HugeGridCase{"16", dim3(16)},
                                           HugeGridCase{"4x2x2", dim3(4, 2, 2)}));

// The signals that the calling thread blocks, by number.
std::vector<int> blocked_signals() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::vector<int> blocked;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&mask, s) == 1) blocked.push_back(s);
  }
  return blocked;
}

struct BlockedCase {
  const char* name;
  bool every_signal;  // or SIGSEGV and SIGBUS only
  int n;              // 1 runs on the calling thread alone, kLarge on every worker too
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class KernelFaultBlockedSignals : public KernelFault,
                                  public ::testing::WithParamInterface<BlockedCase> {};

// As a program that handles signals in one thread with sigwait blocks them everywhere else. The
// calling thread runs the first part of every launch, where the faulting thread lies.
TEST_P(KernelFaultBlockedSignals, AKernelFaultIsCaughtAndTheMaskIsAsTheProgramSetIt) {
  const BlockedCase& c = GetParam();
  sigset_t block;
  sigemptyset(&block);
  if (c.every_signal) sigfillset(&block);
  sigaddset(&block, SIGSEGV);
  sigaddset(&block, SIGBUS);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  const std::vector<int> program = blocked_signals();
  float* values = filled(c.n, 0.0f);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(c.n, 256)), dim3(256));
  EXPECT_EQ(cudaLaunchKernelEx(&config, write_through_end, values, c.n - 1), cudaSuccess);
  EXPECT_EQ(blocked_signals(), program) << "after a launch";
  EXPECT_EQ(cudaLaunchKernelEx(&config, write_in_first_thread, static_cast<int*>(nullptr)),
            cudaSuccess);
  EXPECT_EQ(blocked_signals(), program) << "after a fault";
  expect_fault_surfaces(
      "cpu runtime: kernel write_in_first_thread, block (0, 0, 0) thread (0, 0, 0): write to 0x0, "
      "through a null pointer; the launch was aborted\n",
      values, c.n, 1.0f);
  EXPECT_EQ(blocked_signals(), program);
}

INSTANTIATE_TEST_SUITE_P(Each, KernelFaultBlockedSignals,
                         ::testing::Values(BlockedCase{"EverySignalOneThread", true, 1},
                                           BlockedCase{"EverySignalLarge", true, kLarge},
                                           BlockedCase{"SegvAndBusOneThread", false, 1},
                                           BlockedCase{"SegvAndBusLarge", false, kLarge}));

// 1088 floats end at a multiple of 256 bytes: thread 64 of block 4, a thread that runs on a
// fiber, writes to the guard page after its barrier.
TEST_F(KernelFault, AFaultAfterABarrierNamesItsBlockAndThread) {
  const int n = 1088;
  float* values = filled(n, 0.0f);
  const float* neighbour = filled(16, 6.0f);
  const cudaLaunchConfig_t config = default_launch(dim3(5), dim3(256));
  EXPECT_EQ(cudaLaunchKernelEx(&config, write_after_barrier, values), cudaSuccess);
  expect_fault_surfaces(past_end_report("write_after_barrier", "block (4, 0, 0) thread (64, 0, 0)",
                                        "write to", values, n),
                        neighbour, 16, 6.0f);
}

// 1000 floats: thread 232 of block 3 writes to the slack after its barrier.
TEST_F(KernelFault, AWriteToTheSlackAfterABarrierNamesItsBlockAndThread) {
  const int n = 1000;
  float* values = filled(n, 0.0f);
  const float* neighbour = filled(16, 6.0f);
  const cudaLaunchConfig_t config = default_launch(dim3(4), dim3(256));
  EXPECT_EQ(cudaLaunchKernelEx(&config, write_after_barrier, values), cudaSuccess);
  expect_fault_surfaces(past_end_report("write_after_barrier", "block (3, 0, 0) thread (232, 0, 0)",
                                        "write to", values, n),
                        neighbour, 16, 6.0f);
}

// Frames a little past a fiber's stack (of 64 KiB, 256 KiB with AddressSanitizer), far past it
// and far past any thread's, allocated or fixed.
struct OverflowCase {
  const char* kernel;
  int bytes;
  cudaError_t (*launch)(int* values, int bytes);
};

void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.kernel << "_" << c.bytes; }

const cudaLaunchConfig_t kOverflowLaunch = default_launch(dim3(2), dim3(64));

cudaError_t launch_allocating(int* values, int bytes) {
  return cudaLaunchKernelEx(&kOverflowLaunch, overflow_after_barrier, values, bytes);
}

const OverflowCase kOverflowCases[] = {
    {"overflow_after_barrier", 320 << 10, launch_allocating},
    {"overflow_after_barrier", 1 << 20, launch_allocating},
    {"overflow_after_barrier", 64 << 20, launch_allocating},
    {"large_frame_after_barrier", 256 << 10,
     [](int* v, int) {
       return cudaLaunchKernelEx(&kOverflowLaunch, large_frame_after_barrier, v);
     }},
};

class KernelFaultOverflow : public KernelFault,
                            public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(KernelFaultOverflow, AThreadThatOverflowsItsFibersStackIsCaught) {
  const OverflowCase& c = GetParam();
  const float* neighbour = filled(16, 7.0f);
  int* values = nullptr;
  ASSERT_EQ(cudaMalloc(&values, 64 * sizeof(int)), cudaSuccess);
  EXPECT_EQ(c.launch(values, c.bytes), cudaSuccess);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(matches_pattern(
      report, "cpu runtime: kernel " + std::string(c.kernel) +
                  ", block (0, 0, 0) thread (3, 0, 0): write to <address>, past the end of its "
                  "thread's stack (the kernel overflowed its stack); the launch was aborted\n"))
      << report;
  testing::internal::CaptureStderr();
  expect_fault_surfaces("", neighbour, 16, 7.0f);
}

INSTANTIATE_TEST_SUITE_P(Each, KernelFaultOverflow, ::testing::ValuesIn(kOverflowCases));

// The launch cannot hang: it is aborted, and the device fails every later call as after a fault.
TEST_F(KernelFault, ThreadsThatCanNeverAllMeetAbortTheLaunch) {
  int* values = nullptr;
  ASSERT_EQ(cudaMalloc(&values, 32 * sizeof(int)), cudaSuccess);
  const std::vector<int> zeros(32, 0);
  ASSERT_EQ(cudaMemcpy(values, zeros.data(), 32 * sizeof(int), cudaMemcpyHostToDevice),
            cudaSuccess);
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(32));
  EXPECT_EQ(cudaLaunchKernelEx(&config, barrier_against_warp, values), cudaSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cpu runtime: kernel barrier_against_warp, block (0, 0, 0): deadlock, none of its "
            "threads can go on (1 waiting at a barrier, 31 in warp functions); the launch was "
            "aborted\n");
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(std::vector<int>(values, values + 32), std::vector<int>(32, 0));
}

}  // namespace
