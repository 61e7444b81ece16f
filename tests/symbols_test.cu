// __constant__ and __device__ variables, as a course uses them: a convolution mask in constant
// memory, a table with initialisers, a counter that kernels increment; the calls that copy to
// and from them by symbol, with their statuses, and their addresses as device memory.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "gpu_conventions.h"

namespace {

constexpr int kRadius = 3;

struct Table {
  int base;
  float weights[5];
  char tag[3];
};

// clang-format off
__constant__ float mask[2 * kRadius + 1];
__constant__ int scale = 3;
__device__ Table table = {10, {0.5f, 1.5f, 2.5f, 3.5f, 4.5f}, "ab"};
__device__ unsigned counter;
__device__ int results[64];
// May lie in read-only memory: it can be read, never written.
__constant__ const int limit = 42;
// clang-format on

// Not a __device__ variable: the calls refuse it.
int host_only[4];

__global__ void convolve(const float* in, float* out, int N) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= N) return;
  float sum = 0.0f;
  for (int k = -kRadius; k <= kRadius; ++k) {
    const int j = i + k;
    if (j >= 0 && j < N) sum += mask[k + kRadius] * in[j];
  }
  out[i] = scale * sum;
}

// Each thread marks its element and counts itself.
__global__ void count_threads(int* seen, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  seen[i] = 1;
  atomicAdd(&counter, 1u);
}

// One thread adds one: a checking mode that ran it again without putting the counter back
// would count it more than once.
__global__ void count_once(int* seen) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  seen[0] += 1;
  counter += 1;
}

__global__ void weigh() {
  const unsigned i = threadIdx.x;
  results[i] = table.base + static_cast<int>(table.weights[i % 5] * 2.0f) + limit - 42;
}

// Through a pointer, as to any device memory.
__global__ void double_each(int* values) { values[threadIdx.x] *= 2; }

class Symbols : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // Each test starts from the variables' first contents.
    const Table first = {10, {0.5f, 1.5f, 2.5f, 3.5f, 4.5f}, "ab"};
    const int three = 3;
    const std::vector<int> zeros(64, 0);
    const unsigned zero = 0;
    ASSERT_EQ(cudaMemcpyToSymbol(table, &first, sizeof first), cudaSuccess);
    ASSERT_EQ(cudaMemcpyToSymbol(scale, &three, sizeof three), cudaSuccess);
    ASSERT_EQ(cudaMemcpyToSymbol(results, zeros.data(), sizeof results), cudaSuccess);
    ASSERT_EQ(cudaMemcpyToSymbol(counter, &zero, sizeof zero), cudaSuccess);
  }
};

std::vector<int> read_results() {
  std::vector<int> host(64);
  EXPECT_EQ(cudaMemcpyFromSymbol(host.data(), results, sizeof results), cudaSuccess);
  return host;
}

TEST_F(Symbols, AConvolutionReadsItsMaskFromConstantMemory) {
  const int n = 1000;
  const std::vector<float> weights = {0.25f, -0.5f, 1.0f, 2.0f, 1.0f, -0.5f, 0.25f};
  ASSERT_EQ(cudaMemcpyToSymbol(mask, weights.data(), sizeof mask), cudaSuccess);
  std::vector<float> in(n);
  for (int i = 0; i < n; ++i) in[i] = static_cast<float>(i % 17) - 8.0f;
  float* d_in = nullptr;
  float* d_out = nullptr;
  ASSERT_EQ(cudaMalloc(&d_in, n * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_out, n * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_in, in.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n, 256)), dim3(256));
  ASSERT_EQ(cudaLaunchKernelEx(&config, convolve, d_in, d_out, n), cudaSuccess);
  std::vector<float> out(n);
  ASSERT_EQ(cudaMemcpy(out.data(), d_out, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (int k = -kRadius; k <= kRadius; ++k) {
      if (i + k >= 0 && i + k < n) sum += weights[k + kRadius] * in[i + k];
    }
    ASSERT_EQ(out[i], 3 * sum) << i;
  }
  EXPECT_EQ(cudaFree(d_in), cudaSuccess);
  EXPECT_EQ(cudaFree(d_out), cudaSuccess);
}

TEST_F(Symbols, InitialisersAreWhatKernelsFirstReadAndSizesAreTheVariables) {
  Table t;
  std::memset(&t, 0, sizeof t);
  ASSERT_EQ(cudaMemcpyFromSymbol(&t, table, sizeof t), cudaSuccess);
  EXPECT_EQ(t.base, 10);
  EXPECT_EQ(t.weights[4], 4.5f);
  EXPECT_STREQ(t.tag, "ab");
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(64));
  ASSERT_EQ(cudaLaunchKernelEx(&config, weigh), cudaSuccess);
  const std::vector<int> got = read_results();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i], 10 + (i % 5) * 2 + 1) << i;
  size_t size = 0;
  EXPECT_EQ(cudaGetSymbolSize(&size, table), cudaSuccess);
  EXPECT_EQ(size, sizeof(Table));
  EXPECT_EQ(cudaGetSymbolSize(&size, mask), cudaSuccess);
  EXPECT_EQ(size, 7 * sizeof(float));
  EXPECT_EQ(cudaGetSymbolSize(&size, static_cast<const void*>(&counter)), cudaSuccess);
  EXPECT_EQ(size, sizeof(unsigned));
  int read = 0;
  EXPECT_EQ(cudaMemcpyFromSymbol(&read, limit, sizeof read), cudaSuccess);
  EXPECT_EQ(read, 42);
}

TEST_F(Symbols, OffsetsCopyPartOfAVariable) {
  const std::vector<int> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(cudaMemcpyToSymbol(results, eight.data(), 8 * sizeof(int), 4 * sizeof(int)),
            cudaSuccess);
  std::vector<int> expected(64, 0);
  std::copy(eight.begin(), eight.end(), expected.begin() + 4);
  EXPECT_EQ(read_results(), expected);
  std::vector<int> part(3, -1);
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(part.data(), results, 3 * sizeof(int), 6 * sizeof(int),
                                      cudaMemcpyDeviceToHost, cudaStreamPerThread),
            cudaSuccess);
  EXPECT_EQ(part, (std::vector<int>{3, 4, 5}));
  // The last bytes, exactly to the end; device to device from an allocation.
  int* dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, sizeof(int)), cudaSuccess);
  const int nine = 9;
  ASSERT_EQ(cudaMemcpy(dev, &nine, sizeof nine, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbolAsync(results, dev, sizeof(int), 63 * sizeof(int),
                                    cudaMemcpyDeviceToDevice),
            cudaSuccess);
  expected[63] = 9;
  EXPECT_EQ(read_results(), expected);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

// The address is device memory to every other call, and to kernels given it as a pointer.
TEST_F(Symbols, TheSymbolsAddressIsDeviceMemory) {
  void* address = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&address, results), cudaSuccess);
  ASSERT_NE(address, nullptr);
  int* values = static_cast<int*>(address);
  const std::vector<int> four = {5, 6, 7, 8};
  ASSERT_EQ(cudaMemcpy(values + 10, four.data(), 4 * sizeof(int), cudaMemcpyHostToDevice),
            cudaSuccess);
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(64));
  ASSERT_EQ(cudaLaunchKernelEx(&config, double_each, values), cudaSuccess);
  std::vector<int> back(4);
  ASSERT_EQ(cudaMemcpy(back.data(), values + 10, 4 * sizeof(int), cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(back, (std::vector<int>{10, 12, 14, 16}));
  // One past its end is in no device memory.
  EXPECT_EQ(cudaMemcpy(back.data(), values + 62, 3 * sizeof(int), cudaMemcpyDeviceToHost),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  cudaPointerAttributes a;
  ASSERT_EQ(cudaPointerGetAttributes(&a, values + 3), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeDevice);
  EXPECT_EQ(a.devicePointer, values + 3);
  ASSERT_EQ(cudaMemset(values, 0xFF, 2 * sizeof(int)), cudaSuccess);
  EXPECT_EQ(read_results()[1], -1);
}

// Under the checking mode each launch runs more than once: the variables are put back between
// the runs, so the count is the program's.
TEST_F(Symbols, ADeviceCounterCountsEachThreadOnce) {
  const int n = 1000;
  int* seen = nullptr;
  ASSERT_EQ(cudaMalloc(&seen, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(seen, 0, n * sizeof(int)), cudaSuccess);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n, 256)), dim3(256));
  ASSERT_EQ(cudaLaunchKernelEx(&config, count_threads, seen, n), cudaSuccess);
  unsigned count = 0;
  ASSERT_EQ(cudaMemcpyFromSymbol(&count, counter, sizeof count), cudaSuccess);
  EXPECT_EQ(count, static_cast<unsigned>(n));
  ASSERT_EQ(cudaLaunchKernelEx(&config, count_once, seen), cudaSuccess);
  ASSERT_EQ(cudaLaunchKernelEx(&config, count_once, seen), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(&count, counter, sizeof count), cudaSuccess);
  EXPECT_EQ(count, static_cast<unsigned>(n + 2));
  EXPECT_EQ(cudaFree(seen), cudaSuccess);
}

TEST_F(Symbols, EveryMisuseGivesItsStatusAndTouchesNothing) {
  std::vector<int> host(80, 0x5C);
  const std::vector<int> untouched = host;
  const cudaStream_t bad_stream = reinterpret_cast<cudaStream_t>(0x1234);
  void* address = reinterpret_cast<void*>(0x77);
  size_t size = 7;
  struct Case {
    const char* what;
    std::function<cudaError_t()> call;
    cudaError_t status;
  };
  const size_t all = sizeof results;
  const Case cases[] = {
      {"copy to a host variable", [&] { return cudaMemcpyToSymbol(host_only, host.data(), 4); },
       cudaErrorInvalidSymbol},
      {"copy from a host variable", [&] { return cudaMemcpyFromSymbol(host.data(), host_only, 4); },
       cudaErrorInvalidSymbol},
      {"copy to inside a variable",
       [&] { return cudaMemcpyToSymbol(static_cast<const void*>(&results[1]), host.data(), 4); },
       cudaErrorInvalidSymbol},
      {"async copy to a host variable",
       [&] { return cudaMemcpyToSymbolAsync(host_only, host.data(), 4); }, cudaErrorInvalidSymbol},
      {"async copy from a host variable",
       [&] { return cudaMemcpyFromSymbolAsync(host.data(), host_only, 4); },
       cudaErrorInvalidSymbol},
      {"address of a host variable", [&] { return cudaGetSymbolAddress(&address, host_only); },
       cudaErrorInvalidSymbol},
      {"size of a host variable", [&] { return cudaGetSymbolSize(&size, host_only); },
       cudaErrorInvalidSymbol},
      {"address into null",
       [&] { return cudaGetSymbolAddress(static_cast<void**>(nullptr), results); },
       cudaErrorInvalidValue},
      {"size into null", [&] { return cudaGetSymbolSize(static_cast<size_t*>(nullptr), results); },
       cudaErrorInvalidValue},
      {"copy one byte past the end",
       [&] { return cudaMemcpyToSymbol(results, host.data(), all + 1); }, cudaErrorInvalidValue},
      {"copy from an offset past the end",
       [&] { return cudaMemcpyFromSymbol(host.data(), results, 4, all - 3); },
       cudaErrorInvalidValue},
      {"offset beyond the variable",
       [&] { return cudaMemcpyToSymbol(results, host.data(), 0, all + 1); }, cudaErrorInvalidValue},
      {"copy to a variable from the device side",
       [&] { return cudaMemcpyToSymbol(results, host.data(), 4, 0, cudaMemcpyDeviceToHost); },
       cudaErrorInvalidMemcpyDirection},
      {"copy to a variable host to host",
       [&] { return cudaMemcpyToSymbol(results, host.data(), 4, 0, cudaMemcpyHostToHost); },
       cudaErrorInvalidMemcpyDirection},
      {"copy from a variable to the device side",
       [&] { return cudaMemcpyFromSymbol(host.data(), results, 4, 0, cudaMemcpyHostToDevice); },
       cudaErrorInvalidMemcpyDirection},
      {"copy of an unknown kind",
       [&] {
         return cudaMemcpyToSymbol(results, host.data(), 4, 0, static_cast<cudaMemcpyKind>(6));
       },
       cudaErrorInvalidMemcpyDirection},
      {"device to device from host memory",
       [&] { return cudaMemcpyToSymbol(results, host.data(), 4, 0, cudaMemcpyDeviceToDevice); },
       cudaErrorInvalidValue},
      {"copy to null", [&] { return cudaMemcpyFromSymbol(nullptr, results, 4); },
       cudaErrorInvalidValue},
      {"cudaFree of a variable", [&] { return cudaFree(static_cast<void*>(results)); },
       cudaErrorInvalidValue},
      {"cudaFreeHost of a variable", [&] { return cudaFreeHost(static_cast<void*>(results)); },
       cudaErrorInvalidValue},
      {"unregistering a variable", [&] { return cudaHostUnregister(static_cast<void*>(results)); },
       cudaErrorHostMemoryNotRegistered},
      {"copy to a const variable", [&] { return cudaMemcpyToSymbol(limit, host.data(), 4); },
       cudaErrorInvalidValue},
      {"memset of a const variable",
       [&] { return cudaMemset(const_cast<int*>(&limit), 0, sizeof limit); },
       cudaErrorInvalidValue},
      {"async copy on a bad stream",
       [&] {
         return cudaMemcpyToSymbolAsync(results, host.data(), 4, 0, cudaMemcpyHostToDevice,
                                        bad_stream);
       },
       cudaErrorInvalidResourceHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(cudaGetLastError(), c.status);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(host, untouched);
    EXPECT_EQ(read_results(), std::vector<int>(64, 0));
    EXPECT_EQ(address, reinterpret_cast<void*>(0x77));
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(limit, 42);
  }
}

}  // namespace
