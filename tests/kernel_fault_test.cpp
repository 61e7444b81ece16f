// Kernels that access memory outside their buffers fault as they would on a GPU: the launch is
// aborted and the next call that waits for the device returns an illegal-address status, as does
// every call after it. Such a fault lasts as long as the process, so ctest runs each test in a
// process of its own.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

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

// Device memory filled with `value`. Never freed: after a fault every call fails.
float* filled(size_t n, float value) {
  float* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, n * sizeof(float)), cudaSuccess);
  const std::vector<float> host(n, value);
  EXPECT_EQ(cudaMemcpy(p, host.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  return p;
}

const char* const kMessageEnd =
    " accessed memory outside its device allocations; the launch was aborted\n";

class KernelFault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cudaPeekAtLastError(), cudaSuccess) << "run one test a process";
  }

  // After the faulting launch: the copy back and every later call report the fault, the
  // buffers around it and host memory are as they were.
  void expect_fault_surfaces(const std::string& kernel, const float* neighbour, size_t size,
                             float value) {
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cpu runtime: kernel " + kernel + kMessageEnd);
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

TEST_F(KernelFault, WritingOnePastTheEndIsAnIllegalAddress) {
  const int n = 1 << 20;  // big enough to run on every worker
  float* values = filled(n, 0.0f);
  const float* neighbour = filled(64, 3.0f);
  testing::internal::CaptureStderr();
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n + 1, 256)), dim3(256));
  EXPECT_EQ(cudaLaunchKernelEx(&config, write_through_end, values, n), cudaSuccess);
  // Nothing is reported before a call waits for the device.
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  expect_fault_surfaces("write_through_end", neighbour, 64, 3.0f);
}

TEST_F(KernelFault, ReadingOnePastTheEndIsAnIllegalAddress) {
  const int n = 1000;
  float* in = filled(n, 2.0f);
  float* out = filled(n, 0.0f);
  testing::internal::CaptureStderr();
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n, 512)), dim3(512));
  EXPECT_EQ(cudaLaunchKernelEx(&config, read_past_end, out, in, n), cudaSuccess);
  expect_fault_surfaces("read_past_end", in, n, 2.0f);
}

TEST_F(KernelFault, WritingThroughANullPointerIsAnIllegalAddress) {
  const float* neighbour = filled(16, 5.0f);
  testing::internal::CaptureStderr();
  const int n = 4096;
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n, 512)), dim3(512));
  EXPECT_EQ(cudaLaunchKernelEx(&config, write_through_end, static_cast<float*>(nullptr), n - 1),
            cudaSuccess);
  expect_fault_surfaces("write_through_end", neighbour, 16, 5.0f);
}

}  // namespace
