// Thrust on the cpu back end: each algorithm against the standard library's, over a table of
// sizes, with negative integers and floats; device vectors in device memory, handed to kernels
// and to cudaMemcpy.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <thrust/copy.h>
#include <thrust/count.h>
#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>
#include <thrust/fill.h>
#include <thrust/functional.h>
#include <thrust/host_vector.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "gpu_conventions.h"

namespace {

// Debian's Thrust with its C++ system as the device system, as the build configures it, never
// the CUDA toolkit's.
static_assert(THRUST_DEVICE_SYSTEM == THRUST_DEVICE_SYSTEM_CPP);
// Thrust packs its version as major * 100000 + minor * 100 + subminor, so 1.17.2 is 1 * 100000 +
// 17 * 100 + 2 = 101702. Another Thrust found first on the include path stops the build here,
// before a test can run against it.
static_assert(THRUST_VERSION == 101702, "Debian's Thrust 1.17.2");

// It adds to what is already there instead of storing, so the result shows both that the kernel
// saw the vector's initial values and that it wrote each element once.
__global__ void add_index(int* values, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  // Threads come in whole blocks, so some can lie past the end: 1000 elements in blocks of 128
  // need 8 blocks, which is 1024 threads, and indices 1000 to 1023 must not touch the array.
  if (static_cast<int>(i) < N) values[i] += static_cast<int>(i);
}

// Callable on both sides, so the same functor drives the Thrust call and the standard library call
// that computes the expectation. Inputs from small_ints keep the result within -3001 and 2999.
struct Triple {
  __host__ __device__ int operator()(int x) const { return 3 * x - 1; }
};
// The 1LL comes first so that the product is already formed in long long. The sum needs that width
// as well: a million squares of up to 1000000 reach about 1e12, far beyond int.
struct Square {
  __host__ __device__ long long operator()(int x) const { return 1LL * x * x; }
};
// Defined for each int, including the minimum, whose negation would overflow. It is also
// one-to-one, so a value that ends up beside the wrong key always shows in the comparison.
struct Complement {
  __host__ __device__ int operator()(int x) const { return ~x; }
};
// Compared with 0 rather than 1 because the remainder takes the sign of x: -3 % 2 is -1, which a
// test for 1 would miss.
struct IsOdd {
  __host__ __device__ bool operator()(int x) const { return x % 2 != 0; }
};

// Both bounds are inclusive. The fixed seed gives the same numbers on each run, so a failure can
// be repeated.
std::vector<int> random_ints(size_t n, unsigned seed, int lo, int hi) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> any(lo, hi);
  std::vector<int> v(n);
  for (auto& x : v) x = any(random);
  return v;
}

// Integers across their whole range, the extremes and zero among them.
std::vector<int> wide_ints(size_t n, unsigned seed) {
  std::vector<int> v =
      random_ints(n, seed, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  const int extremes[] = {std::numeric_limits<int>::min(), -1, 0, std::numeric_limits<int>::max()};
  // Filled from the back: with n = 2, v[1] becomes the minimum and v[0] becomes -1. The minimum
  // thus starts in the last place and an ascending sort has to carry it to the front. An empty
  // vector skips the loop.
  for (size_t k = 0; k < n && k < 4; ++k) v[n - 1 - k] = extremes[k];
  return v;
}

// Small ones, whose sums and scans cannot overflow.
std::vector<int> small_ints(size_t n, unsigned seed) { return random_ints(n, seed, -1000, 1000); }

std::vector<float> floats(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> any(-1e6f, 1e6f);
  std::vector<float> v(n);
  for (auto& x : v) x = any(random);
  // There is no NaN among these: it compares false with everything, which breaks the ordering
  // std::sort requires and makes the equality check on the results fail.
  const float specials[] = {-0.0f, 0.0f, -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(), -1e-30f};
  // Spreads the specials evenly: n = 1000 puts them at 0, 200, 400, 600 and 800, and the highest
  // index, 4 * (n / 5), stays below n. Under five elements the step is 0, so they all land on v[0]
  // and the last one written stays: 0.0f for n = 2.
  for (size_t k = 0; k < n && k < 5; ++k) v[k * (n / 5)] = specials[k];
  return v;
}

template <typename T>
std::vector<T> to_std(const thrust::device_vector<T>& d) {
  // The host_vector brings all elements over in one copy. Reading the device_vector from the host
  // directly would go through a proxy reference for each element.
  const thrust::host_vector<T> h = d;
  return std::vector<T>(h.begin(), h.end());
}

class ThrustAlgorithms : public ::testing::TestWithParam<size_t> {
 protected:
  // The runtime remembers the last error until it is read, so one left by an earlier test in the
  // same process would otherwise be blamed on this one.
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
  size_t n() const { return GetParam(); }
};

TEST_P(ThrustAlgorithms, FillSequenceTransformAndCopiesBetweenVectors) {
  const std::vector<int> input = small_ints(n(), 1);
  const thrust::host_vector<int> host(input.begin(), input.end());
  thrust::device_vector<int> d = host;
  EXPECT_EQ(to_std(d), input);

  thrust::device_vector<int> tripled(n());
  // Some calls in these tests name the thrust::device policy and others, like the sequence below,
  // leave Thrust to pick the system from the iterators. Both ways of dispatching are meant to be
  // exercised, so keep the mix.
  thrust::transform(thrust::device, d.begin(), d.end(), tripled.begin(), Triple());
  std::vector<int> expected(n());
  std::transform(input.begin(), input.end(), expected.begin(), Triple());
  EXPECT_EQ(to_std(tripled), expected);

  // Overwrites d with -7, -4, -1 and so on. At the largest size the last term is -7 + 3 * 1000002
  // = 2999999, well within int.
  thrust::sequence(d.begin(), d.end(), -7, 3);
  for (size_t i = 0; i < n(); ++i) expected[i] = -7 + 3 * static_cast<int>(i);
  EXPECT_EQ(to_std(d), expected);

  thrust::fill(thrust::device, d.begin(), d.end(), -42);
  EXPECT_EQ(to_std(d), std::vector<int>(n(), -42));
}

TEST_P(ThrustAlgorithms, ReductionsScansCountAndCopyIf) {
  const std::vector<int> input = small_ints(n(), 2);
  const thrust::device_vector<int> d(input.begin(), input.end());

  // The int sum fits at the largest size: 1000003 elements of at most 1000 in magnitude stay
  // within 1000003000, below the int limit of 2147483647.
  EXPECT_EQ(thrust::reduce(d.begin(), d.end()), std::accumulate(input.begin(), input.end(), 0));
  // The initial value takes part in the maximum, so the empty vector must give -5 rather than an
  // unspecified result.
  EXPECT_EQ(
      thrust::reduce(thrust::device, d.begin(), d.end(), -5, thrust::maximum<int>()),
      std::accumulate(input.begin(), input.end(), -5, [](int a, int b) { return std::max(a, b); }));
  long long squares = 0;
  for (int x : input) squares += 1LL * x * x;
  // The type of the initial value sets the type of the accumulation, hence 0LL: a plain 0 would
  // add up the squares in int.
  EXPECT_EQ(thrust::transform_reduce(d.begin(), d.end(), Square(), 0LL, thrust::plus<long long>()),
            squares);

  std::vector<int> expected(n());
  thrust::device_vector<int> scanned(n());
  thrust::inclusive_scan(d.begin(), d.end(), scanned.begin());
  std::partial_sum(input.begin(), input.end(), expected.begin());
  EXPECT_EQ(to_std(scanned), expected);
  thrust::exclusive_scan(thrust::device, d.begin(), d.end(), scanned.begin(), 10);
  int running = 10;
  // std::exchange returns the sum before element i and then stores the sum including it, which is
  // what an exclusive scan yields: input 3, 4 with the start 10 gives 10, 13.
  for (size_t i = 0; i < n(); ++i) expected[i] = std::exchange(running, running + input[i]);
  EXPECT_EQ(to_std(scanned), expected);

  EXPECT_EQ(thrust::count(d.begin(), d.end(), 7), std::count(input.begin(), input.end(), 7));
  // Sized for the case where all elements pass the predicate, because copy_if writes through the
  // iterator and does not grow the vector. The returned end then tells how far to shrink it.
  thrust::device_vector<int> odd(n());
  const auto odd_end = thrust::copy_if(d.begin(), d.end(), odd.begin(), IsOdd());
  std::vector<int> expected_odd;
  std::copy_if(input.begin(), input.end(), std::back_inserter(expected_odd), IsOdd());
  odd.resize(static_cast<size_t>(odd_end - odd.begin()));
  EXPECT_EQ(to_std(odd), expected_odd);
}

// Negative integers, where the host back ends of some Thrust releases sorted wrongly, and floats
// with negatives, signed zeros, an infinity and denormals.
TEST_P(ThrustAlgorithms, SortsAsTheStandardLibrary) {
  std::vector<int> ints = wide_ints(n(), 3);
  thrust::device_vector<int> d_ints(ints.begin(), ints.end());
  thrust::sort(d_ints.begin(), d_ints.end());
  std::sort(ints.begin(), ints.end());
  EXPECT_EQ(to_std(d_ints), ints);
  // Starts from the ascending result of the previous sort. Equal ints cannot be told apart, so the
  // reversed expectation is the only correct answer.
  thrust::sort(thrust::device, d_ints.begin(), d_ints.end(), thrust::greater<int>());
  std::reverse(ints.begin(), ints.end());
  EXPECT_EQ(to_std(d_ints), ints);

  std::vector<float> values = floats(n(), 4);
  thrust::device_vector<float> d_floats(values.begin(), values.end());
  thrust::sort(thrust::device, d_floats.begin(), d_floats.end());
  std::sort(values.begin(), values.end());
  // Vector equality uses ==, under which -0.0f equals 0.0f, so the two zeros may come out in
  // either order.
  EXPECT_EQ(to_std(d_floats), values);
}

// sort_by_key promises no order among equal keys, stable_sort_by_key the input's.
TEST_P(ThrustAlgorithms, SortsByKey) {
  const std::vector<int> keys = small_ints(n(), 5);
  std::vector<std::pair<int, int>> pairs(n());
  for (size_t i = 0; i < n(); ++i) pairs[i] = {keys[i] / 10, static_cast<int>(i)};
  // Each pair holds its input position second, so the pairs' own order is the stable one.
  std::sort(pairs.begin(), pairs.end());
  std::vector<int> sorted_keys(n()), stable_values(n());
  for (size_t i = 0; i < n(); ++i) std::tie(sorted_keys[i], stable_values[i]) = pairs[i];

  std::vector<int> coarse(n());
  std::transform(keys.begin(), keys.end(), coarse.begin(), [](int k) { return k / 10; });
  thrust::device_vector<int> d_keys(coarse.begin(), coarse.end());
  thrust::device_vector<int> d_values(n());
  thrust::sequence(d_values.begin(), d_values.end());
  thrust::stable_sort_by_key(thrust::device, d_keys.begin(), d_keys.end(), d_values.begin());
  EXPECT_EQ(to_std(d_keys), sorted_keys);
  EXPECT_EQ(to_std(d_values), stable_values);

  // Unique keys: one order only.
  std::vector<int> unique = wide_ints(n(), 6);
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::vector<int> shuffled = unique;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  thrust::device_vector<int> d_unique(shuffled.begin(), shuffled.end());
  thrust::device_vector<int> d_complements(shuffled.size());
  thrust::transform(d_unique.begin(), d_unique.end(), d_complements.begin(), Complement());
  thrust::sort_by_key(d_unique.begin(), d_unique.end(), d_complements.begin());
  std::vector<int> complements(unique.size());
  std::transform(unique.begin(), unique.end(), complements.begin(), Complement());
  EXPECT_EQ(to_std(d_unique), unique);
  EXPECT_EQ(to_std(d_complements), complements);
}

// Each size runs each TEST_P above. A size beyond 2147483 would let the int sums of small_ints
// overflow.
INSTANTIATE_TEST_SUITE_P(Sizes, ThrustAlgorithms,
                         ::testing::Values(0, 1, 2, 7, 255, 1000, 65537, 1000003));

// A device vector's memory is device memory: a kernel writes it through the raw pointer, and
// cudaMemcpy takes the pointer as a device pointer both ways.
TEST(ThrustDeviceMemory, RawPointerGoesToKernelsAndCudaMemcpy) {
  const int n = 1000;
  thrust::device_vector<int> d(n, 5);
  // Points into the vector's own storage, so it holds only while d is not resized or destroyed.
  int* raw = thrust::raw_pointer_cast(d.data());
  const cudaLaunchConfig_t config = default_launch(blocks_for(n, 128), 128);
  ASSERT_EQ(cudaLaunchKernelEx(&config, add_index, raw, n), cudaSuccess);
  std::vector<int> back(n);
  ASSERT_EQ(cudaMemcpy(back.data(), raw, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  // ASSERT stops at the first wrong element, where EXPECT could print a thousand failures.
  for (int i = 0; i < n; ++i) ASSERT_EQ(back[i], 5 + i) << i;
  // 5 * 1000 + 1000 * 999 / 2 = 504500: Thrust sees what the kernel wrote.
  EXPECT_EQ(thrust::reduce(d.begin(), d.end()), 5 * n + n * (n - 1) / 2);

  std::vector<int> fresh(n, -3);
  ASSERT_EQ(cudaMemcpy(raw, fresh.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(to_std(d), fresh);
  // Past the vector's allocation the pointer is no longer device memory that cudaMemcpy takes.
  EXPECT_EQ(cudaMemcpy(back.data(), raw, (n + 1000) * sizeof(int), cudaMemcpyDeviceToHost),
            cudaErrorInvalidValue);
  // Reading the error also clears it, which keeps this deliberate failure out of the SetUp check
  // of a test that runs later in the process.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// Memory from cudaMalloc handed to Thrust's algorithms through a device pointer.
TEST(ThrustDeviceMemory, AlgorithmsOnCudaMallocMemory) {
  const int n = 513;
  int* raw = nullptr;
  ASSERT_EQ(cudaMalloc(&raw, n * sizeof(int)), cudaSuccess);
  // The cast only wraps the address and takes no ownership, so the test itself must free raw at
  // the end.
  const thrust::device_ptr<int> p = thrust::device_pointer_cast(raw);
  // Writes 513, 512, down to 1, the reverse of the sorted order, so the expected result is simply
  // 1 to 513.
  thrust::sequence(p, p + n, n, -1);
  thrust::sort(thrust::device, p, p + n);
  std::vector<int> back(n);
  ASSERT_EQ(cudaMemcpy(back.data(), raw, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  std::vector<int> expected(n);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(back, expected);
  EXPECT_EQ(cudaFree(raw), cudaSuccess);
}

// An allocation that the device refuses is Thrust's bad_alloc, as on a GPU.
TEST(ThrustDeviceMemory, RefusedAllocationThrowsBadAlloc) {
  // One-byte elements keep the byte count equal to the element count, so the request reaches the
  // allocator as an enormous size instead of wrapping round to a small one.
  EXPECT_THROW(thrust::device_vector<char> d(std::numeric_limits<size_t>::max() / 2),
               std::bad_alloc);
  // The exception does not replace the runtime's own error state: the refusal is recorded there
  // too, and reading it here resets it.
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

}  // namespace
