// Every form of triple-chevron launch that course sources write, each against the same kernel
// launched by cudaLaunchKernelEx or against values worked out here, and invalid configurations,
// which must leave the same last error as cudaLaunchKernelEx.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace course {
__global__ void fill(int* out, int value, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = value;
}
}  // namespace course

__global__ void iota(int* out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = i;
}

template <typename T, int Scale>
__global__ void scaled(T* out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = static_cast<T>(i * Scale);
}

template <typename T>
__global__ void assign(T* out, T value, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = value;
}

// Writes n, or -n when `spare` is a null pointer.
__global__ void null_aware(int* out, const float* spare, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = spare == NULL ? -n : n;
}

__global__ void nothing() {}

// Deduced from a call's arguments, which convert: T from a non-const pointer, n from any integer.
template <typename T>
__global__ void copy_from(const T* in, T* out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i] + 1;
}

// A kernel chosen at run time, through a pointer at namespace scope.
void (*chosen_kernel)(int*, int) = iota;

// The programming guide's form: one array at namespace scope, cast to what each kernel needs.
extern __shared__ float staging[];

// Each thread writes its own slot of the dynamic shared memory, through the namespace-scope
// array and one of its own, which alias it, and copies it out.
__global__ void through_shared(int* out, int n) {
  extern __shared__ int mine[];
  int* slots = (int*)staging;
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  slots[threadIdx.x] = 3 * i;
  if (i < n) out[i] = mine[threadIdx.x] + (mine == (int*)staging);
}

template <typename T>
void launch_in_template(T* out, int n) {
  assign<<<(n + 63) / 64, 64>>>(out, static_cast<T>(7), n);
}

#define FILL_ALL(kernel, out, n) kernel<<<((n) + 31) / 32, 32>>>(out, n)

constexpr int kN = 300;

struct Form {
  const char* name;
  std::function<void(int*)> launch;
  std::function<int(int)> expected;  // element i
};

int twice(int x) { return 2 * x; }

const std::vector<Form> kForms = {
    {"plain", [](int* d) { iota<<<(kN + 127) / 128, 128>>>(d, kN); }, [](int i) { return i; }},
    {"namespace-qualified", [](int* d) { course::fill<<<3, 128>>>(d, 5, kN); },
     [](int) { return 5; }},
    {"template with two arguments", [](int* d) { scaled<int, 3><<<dim3(3), dim3(128)>>>(d, kN); },
     [](int i) { return 3 * i; }},
    {"deduced template", [](int* d) { assign<<<dim3(5, 1, 1), 64>>>(d, 9, kN); },
     [](int) { return 9; }},
    {"deduced template from converting arguments",
     [](int* d) {
       int* in = nullptr;
       cudaMalloc(&in, kN * sizeof(int));
       iota<<<3, 128>>>(in, kN);
       const size_t n = kN;
       copy_from<<<3, 128>>>(in, d, n);
       cudaFree(in);
     },
     [](int i) { return i + 1; }},
    {"a function pointer at namespace scope", [](int* d) { chosen_kernel<<<3, 128>>>(d, kN); },
     [](int i) { return i; }},
    {"in a template function", [](int* d) { launch_in_template(d, kN); }, [](int) { return 7; }},
    {"in a macro", [](int* d) { FILL_ALL(iota, d, kN); }, [](int i) { return i; }},
    {"NULL pointer", [](int* d) { null_aware<<<3, 128>>>(d, NULL, kN); }, [](int) { return -kN; }},
    {"0 pointer", [](int* d) { null_aware<<<3, 128>>>(d, 0, kN); }, [](int) { return -kN; }},
    {">> and calls in arguments",
     [](int* d) { course::fill<<<(kN >> 6) + 1, 1 << 6>>>(d, twice(40 >> 2) + (int)2.5, kN); },
     [](int) { return 22; }},
    {"multi-line",
     [](int* d) {
       scaled<int, 2><<<(kN + 99) / 100,  // blocks
                        100>>>(d, kN);
     },
     [](int i) { return 2 * i; }},
    {"stream 0 and shared bytes", [](int* d) { iota<<<3, 128, 256, 0>>>(d, kN); },
     [](int i) { return i; }},
    {"extern __shared__ arrays",
     [](int* d) { through_shared<<<3, 128, 128 * sizeof(int)>>>(d, kN); },
     [](int i) { return 3 * i + 1; }},
};

class LaunchForms : public testing::TestWithParam<Form> {};

TEST_P(LaunchForms, RunsTheKernelOverEveryElement) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, kN * sizeof(int)), cudaSuccess);
  std::vector<int> h(kN, -1);
  ASSERT_EQ(cudaMemcpy(d, h.data(), kN * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  GetParam().launch(d);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(h.data(), d, kN * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < kN; ++i) ASSERT_EQ(h[i], GetParam().expected(i)) << "element " << i;
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Chevrons, LaunchForms, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<Form>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

TEST(LaunchForms, ALaunchIsAnExpressionOfTypeVoid) {
  // A void function may return an expression only of type void.
  const auto launch = []() -> void { return nothing<<<1, 1>>>(); };
  launch();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

struct Configuration {
  dim3 grid, block;
  size_t bytes;
};

TEST(LaunchForms, InvalidConfigurationsLeaveTheLastErrorOfCudaLaunchKernelEx) {
  const Configuration cases[] = {
      {dim3(0), dim3(32), 0},
      {dim3(1), dim3(0), 0},
      {dim3(1), dim3(1025), 0},
      {dim3(1), dim3(32, 32, 2), 0},
      {dim3(1, 65536), dim3(32), 0},
      {dim3(1), dim3(1, 1, 65), 0},
      {dim3(1), dim3(32), 48 * 1024 + 1},
  };
  for (const Configuration& c : cases) {
    cudaLaunchConfig_t config = {};
    config.gridDim = c.grid;
    config.blockDim = c.block;
    config.dynamicSmemBytes = c.bytes;
    const cudaError_t returned = cudaLaunchKernelEx(&config, nothing);
    ASSERT_NE(returned, cudaSuccess);
    const cudaError_t by_api = cudaGetLastError();
    nothing<<<c.grid, c.block, c.bytes>>>();
    EXPECT_EQ(cudaGetLastError(), by_api) << c.grid.x << " " << c.block.x << " " << c.bytes;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reading the error clears it";
  }
  // The configuration is checked before any argument reaches the kernel.
  nothing<<<1, 1>>>();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(LaunchForms, CudaLaunchKernelExTakesATemplateIdWithSeveralArguments) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, kN * sizeof(int)), cudaSuccess);
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(3);
  config.blockDim = dim3(128);
  ASSERT_EQ(cudaLaunchKernelEx(&config, scaled<int, 4>, d, kN), cudaSuccess);
  std::vector<int> h(kN);
  ASSERT_EQ(cudaMemcpy(h.data(), d, kN * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < kN; ++i) ASSERT_EQ(h[i], 4 * i);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}
