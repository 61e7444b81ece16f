// Kernels that access memory outside their buffers fault as they would on a GPU: the launch is
// aborted, one line on standard error says which thread of which kernel touched what, and the
// next call that waits for the device returns an illegal-address status, as does every call
// after it. Such a fault lasts as long as the process, so ctest runs each test in a process of
// its own.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "gpu_conventions.h"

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

// After a barrier, thread 3 needs more stack than a thread of a cooperating block has.
__global__ void overflow_after_barrier(int* values) {
  __syncthreads();
  if (threadIdx.x != 3) return;
  volatile char* frame = static_cast<volatile char*>(__builtin_alloca(1 << 20));
  frame[0] = 1;
  values[0] = frame[0];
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
                             float value) {
    EXPECT_EQ(testing::internal::GetCapturedStderr(), report);
    std::vector<float> host(4, 7.0f);
    EXPECT_EQ(cudaMemcpy(host.data(), neighbour, 4 * sizeof(float), cudaMemcpyDeviceToHost),
              cudaErrorIllegalAddress);
    EXPECT_EQ(host, std::vector<float>(4, 7.0f));
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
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

TEST_F(KernelFault, AThreadThatOverflowsItsFibersStackIsCaught) {
  const float* neighbour = filled(16, 7.0f);
  int* values = nullptr;
  ASSERT_EQ(cudaMalloc(&values, 64 * sizeof(int)), cudaSuccess);
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(64));
  EXPECT_EQ(cudaLaunchKernelEx(&config, overflow_after_barrier, values), cudaSuccess);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      report, std::regex("cpu runtime: kernel overflow_after_barrier, block \\(0, 0, 0\\) thread "
                         "\\(3, 0, 0\\): write to 0x[0-9a-f]+, past the end of its thread's "
                         "stack \\(the kernel overflowed its stack\\); the launch was aborted\n")))
      << report;
  testing::internal::CaptureStderr();
  expect_fault_surfaces("", neighbour, 16, 7.0f);
}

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
