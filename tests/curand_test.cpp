// cuRAND's device API on the cpu back end: each generator's sequence against references made in
// this test (xorwow stepped by hand, Philox's published known answers, and the CUDA toolkit's
// host library where it is installed), skip-ahead against stepping, and the distributions.
#include <curand_kernel.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu_conventions.h"

namespace {

// Marsaglia's xorwow as his paper states it, one step at a time.
struct ReferenceXorwow {
  uint32_t x, y, z, w, v, d;
  uint32_t next() {
    const uint32_t t = x ^ (x >> 2);
    x = y;
    y = z;
    z = w;
    w = v;
    v = (v ^ (v << 4)) ^ (t ^ (t << 1));
    d += 362437;
    return v + d;
  }
};

using Seeds = std::vector<unsigned long long>;
const Seeds kSeeds = {0, 1, 1234, 0xFFFFFFFFull, 0x123456789ABCDEFull, ~0ull};

template <typename State>
State initialised(unsigned long long seed, unsigned long long subsequence,
                  unsigned long long offset) {
  State s;
  curand_init(seed, subsequence, offset, &s);
  return s;
}

template <typename State>
std::vector<unsigned> draws(State s, size_t n) {
  std::vector<unsigned> out(n);
  for (auto& x : out) x = curand(&s);
  return out;
}

TEST(CurandXorwow, FirstDrawsAreMarsaglias) {
  for (const unsigned long long seed : kSeeds) {
    const curandState s = initialised<curandState>(seed, 0, 0);
    ReferenceXorwow r = {s.v[0], s.v[1], s.v[2], s.v[3], s.v[4], s.d};
    for (const unsigned value : draws(s, 100)) ASSERT_EQ(value, r.next()) << seed;
  }
}

// Skipping n draws, by the offset or by skipahead, is drawing n times; one subsequence is 2^67
// draws, 16 skips of 2^63.
TEST(CurandXorwow, SkipAheadIsStepping) {
  for (const unsigned long long seed : kSeeds) {
    curandState stepped = initialised<curandState>(seed, 3, 0);
    unsigned long long done = 0;
    for (const unsigned long long n : {0ull, 1ull, 2ull, 31ull, 32ull, 1000ull, 65537ull}) {
      for (; done < n; ++done) curand(&stepped);
      EXPECT_EQ(draws(initialised<curandState>(seed, 3, n), 8), draws(stepped, 8)) << n;
      curandState skipped = initialised<curandState>(seed, 3, 0);
      skipahead(n, &skipped);
      EXPECT_EQ(draws(skipped, 8), draws(stepped, 8)) << n;
    }
    curandState by_offsets = initialised<curandState>(seed, 5, 0);
    for (int k = 0; k < 16; ++k) skipahead(1ull << 63, &by_offsets);
    EXPECT_EQ(draws(by_offsets, 8), draws(initialised<curandState>(seed, 6, 0), 8));
    curandState by_sequence = initialised<curandState>(seed, 0, 7);
    skipahead_sequence(0x123456789ull, &by_sequence);
    EXPECT_EQ(draws(by_sequence, 8), draws(initialised<curandState>(seed, 0x123456789ull, 7), 8));
  }
}

// Random123's known answers for Philox4x32-10, with the counter as (subsequence, offset / 4)
// and the key as the seed.
TEST(CurandPhilox, KnownAnswers) {
  struct Case {
    uint4 counter;
    uint2 key;
    uint4 expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{~0u, ~0u, ~0u, ~0u}, {~0u, ~0u}, {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const Case& c : cases) {
    const unsigned long long seed = c.key.x | static_cast<unsigned long long>(c.key.y) << 32;
    const unsigned long long high = c.counter.z | static_cast<unsigned long long>(c.counter.w)
                                                      << 32;
    const unsigned long long low = c.counter.x | static_cast<unsigned long long>(c.counter.y) << 32;
    curandStatePhilox4_32_10_t s = initialised<curandStatePhilox4_32_10_t>(seed, high, 0);
    for (int k = 0; k < 4; ++k) skipahead(low, &s);  // 4 * low draws, more than an offset holds
    const uint4 got = curand4(&s);
    EXPECT_EQ(std::vector<unsigned>({got.x, got.y, got.z, got.w}),
              std::vector<unsigned>({c.expected.x, c.expected.y, c.expected.z, c.expected.w}));
  }
}

TEST(CurandPhilox, SkipAheadIsStepping) {
  for (const unsigned long long seed : kSeeds) {
    curandStatePhilox4_32_10_t stepped = initialised<curandStatePhilox4_32_10_t>(seed, 9, 0);
    unsigned long long done = 0;
    for (const unsigned long long n : {0ull, 1ull, 2ull, 3ull, 4ull, 5ull, 1001ull, 65538ull}) {
      for (; done < n; ++done) curand(&stepped);
      EXPECT_EQ(draws(initialised<curandStatePhilox4_32_10_t>(seed, 9, n), 9), draws(stepped, 9));
      // curand4 is the next four draws, wherever the state stands in its block of four.
      curandStatePhilox4_32_10_t four = stepped;
      const uint4 q = curand4(&four);
      const std::vector<unsigned> nine = draws(stepped, 9);
      EXPECT_EQ(std::vector<unsigned>({q.x, q.y, q.z, q.w}),
                std::vector<unsigned>(nine.begin(), nine.begin() + 4))
          << n;
      EXPECT_EQ(draws(four, 5), std::vector<unsigned>(nine.begin() + 4, nine.end())) << n;
    }
    // A subsequence is 2^66 draws: 4 skips of 2^64 - 1 draws and four more.
    curandStatePhilox4_32_10_t by_offsets = initialised<curandStatePhilox4_32_10_t>(seed, 0, 4);
    for (int k = 0; k < 4; ++k) skipahead(~0ull, &by_offsets);
    EXPECT_EQ(draws(by_offsets, 8), draws(initialised<curandStatePhilox4_32_10_t>(seed, 1, 0), 8));
  }
}

// The distributions: uniform floats and doubles in (0, 1], normals with mean 0 and variance 1,
// log-normals whose logarithm is that normal; loosely, over a million draws.
template <typename State>
void check_distributions() {
  State s = initialised<State>(42, 1, 2);
  const int n = 1 << 20;
  double sum = 0, squares = 0, normal_sum = 0, normal_squares = 0;
  for (int k = 0; k < n; ++k) {
    const float u = curand_uniform(&s);
    const double ud = curand_uniform_double(&s);
    ASSERT_TRUE(u > 0.0f && u <= 1.0f) << u;
    ASSERT_TRUE(ud > 0.0 && ud <= 1.0) << ud;
    sum += u;
    squares += double{u} * u;
    const double z = k % 2 ? curand_normal(&s) : curand_normal_double(&s);
    normal_sum += z;
    normal_squares += z * z;
  }
  EXPECT_NEAR(sum / n, 0.5, 0.002);
  EXPECT_NEAR(squares / n - (sum / n) * (sum / n), 1.0 / 12, 0.002);
  EXPECT_NEAR(normal_sum / n, 0.0, 0.01);
  EXPECT_NEAR(normal_squares / n, 1.0, 0.01);

  // A pair's second value waits in the state: normal2 gives both from the same two draws.
  State a = initialised<State>(7, 0, 0), b = a, c = a;
  const float first = curand_normal(&a), second = curand_normal(&a);
  const float2 pair = curand_normal2(&b);
  EXPECT_EQ(first, pair.x);
  EXPECT_EQ(second, pair.y);
  EXPECT_EQ(curand(&a), curand(&b));
  State d = initialised<State>(8, 0, 0), e = d;
  const double2 double_pair = curand_normal2_double(&d);
  EXPECT_EQ(curand_normal_double(&e), double_pair.x);
  EXPECT_EQ(curand_normal_double(&e), double_pair.y);
  EXPECT_EQ(curand(&d), curand(&e));
  const float log_first = curand_log_normal(&c, 0.5f, 2.0f);
  EXPECT_FLOAT_EQ(std::log(log_first), 0.5f + 2.0f * first);
  EXPECT_FLOAT_EQ(std::log(curand_log_normal(&c, 0.5f, 2.0f)), 0.5f + 2.0f * second);
}

TEST(CurandDistributions, Xorwow) { check_distributions<curandState>(); }
TEST(CurandDistributions, Philox) { check_distributions<curandStatePhilox4_32_10_t>(); }

TEST(CurandDistributions, PhiloxFourAtATime) {
  curandStatePhilox4_32_10_t s = initialised<curandStatePhilox4_32_10_t>(3, 2, 1);
  curandStatePhilox4_32_10_t t = s, r = s;
  const float4 u = curand_uniform4(&s);
  EXPECT_EQ(std::vector<float>({u.x, u.y, u.z, u.w}),
            std::vector<float>(
                {curand_uniform(&t), curand_uniform(&t), curand_uniform(&t), curand_uniform(&t)}));
  const float4 z = curand_normal4(&s);
  const float2 z0 = curand_normal2(&t), z1 = curand_normal2(&t);
  EXPECT_EQ(std::vector<float>({z.x, z.y, z.z, z.w}), std::vector<float>({z0.x, z0.y, z1.x, z1.y}));
  skipahead(8, &r);
  EXPECT_EQ(curand(&r), curand(&s));
}

// The host library's numbers of the two generators, and the seed its tests use.
constexpr int kXorwow = 101, kPhilox = 161;
constexpr unsigned long long kHostSeed = 20240613;

// The toolkit's host library, where installed, runs the GPU library's generators on the host:
// its results interleave subsequences, 4096 of xorwow one draw at a time, 65536 of Philox four
// at a time (eight draws at a time for doubles).
class HostLibrary : public ::testing::Test {
 protected:
  // Opened once and kept: the library keeps memory of its own for the life of the process.
  static void* library() {
#ifdef CURAND_HOST_LIBRARY
    static void* const handle = dlopen(CURAND_HOST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return handle;
#else
    return nullptr;
#endif
  }
  void SetUp() override {
    if (library() == nullptr) {
      GTEST_SKIP() << "the CUDA toolkit's host library libcurand is not here";
    }
  }

  template <typename T, typename... Extra>
  std::vector<T> generate(int type, const char* function, size_t n, Extra... extra) {
    using Create = int (*)(void**, int);
    using Seed = int (*)(void*, unsigned long long);
    using Generate = int (*)(void*, T*, size_t, Extra...);
    using Destroy = int (*)(void*);
    void* generator = nullptr;
    std::vector<T> out(n);
    EXPECT_EQ(reinterpret_cast<Create>(symbol("curandCreateGeneratorHost"))(&generator, type), 0);
    EXPECT_EQ(
        reinterpret_cast<Seed>(symbol("curandSetPseudoRandomGeneratorSeed"))(generator, kHostSeed),
        0);
    EXPECT_EQ(reinterpret_cast<Generate>(symbol(function))(generator, out.data(), n, extra...), 0);
    EXPECT_EQ(reinterpret_cast<Destroy>(symbol("curandDestroyGenerator"))(generator), 0);
    return out;
  }

 private:
  void* symbol(const char* name) {
    void* f = dlsym(library(), name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
};

// Where the k-th result of the host library's comes from: a subsequence, the offset of its draw,
// and which of the values drawn there it is.
struct Source {
  unsigned long long subsequence, offset;
  int which;
};
using Layout = Source (*)(size_t k);

template <typename State, typename T, typename Draw>
void expect_same(const std::vector<T>& expected, Layout layout, Draw draw) {
  int mismatches = 0;
  for (size_t k = 0; k < expected.size(); k += 31) {
    const Source from = layout(k);
    State s = initialised<State>(kHostSeed, from.subsequence, from.offset);
    const T got = draw(s, from.which);
    if (got != expected[k] && ++mismatches <= 5) {
      ADD_FAILURE() << "result " << k << ": " << got << ", the host library's " << expected[k];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

constexpr size_t kResults = 3 * 65536 * 8;

Source xorwow_single(size_t k) { return {k % 4096, k / 4096, 0}; }
Source xorwow_double_single(size_t k) { return {k % 4096, k / 4096 * 2, 0}; }
Source xorwow_pairs(size_t k) { return {k / 2 % 4096, k / 2 / 4096 * 2, static_cast<int>(k % 2)}; }
Source xorwow_double_pairs(size_t k) {
  return {k / 2 % 4096, k / 2 / 4096 * 4, static_cast<int>(k % 2)};
}
Source philox_fours(size_t k) { return {k / 4 % 65536, k / 4 / 65536 * 4 + k % 4, 0}; }
Source philox_pairs(size_t k) {
  return {k / 4 % 65536, k / 4 / 65536 * 4 + k % 4 / 2 * 2, static_cast<int>(k % 2)};
}
Source philox_double_pairs(size_t k) {
  return {k / 4 % 65536, k / 4 / 65536 * 8 + k % 4 / 2 * 4, static_cast<int>(k % 2)};
}

template <typename State>
float normal_of_pair(State& s, int which) {
  const float first = curand_normal(&s);
  return which == 0 ? first : curand_normal(&s);
}
template <typename State>
double normal_double_of_pair(State& s, int which) {
  const double first = curand_normal_double(&s);
  return which == 0 ? first : curand_normal_double(&s);
}

TEST_F(HostLibrary, XorwowIsTheGpuLibrarys) {
  using S = curandStateXORWOW_t;
  expect_same<S>(generate<unsigned>(kXorwow, "curandGenerate", kResults), xorwow_single,
                 [](S& s, int) { return curand(&s); });
  expect_same<S>(generate<float>(kXorwow, "curandGenerateUniform", kResults), xorwow_single,
                 [](S& s, int) { return curand_uniform(&s); });
  expect_same<S>(generate<double>(kXorwow, "curandGenerateUniformDouble", kResults),
                 xorwow_double_single, [](S& s, int) { return curand_uniform_double(&s); });
  expect_same<S>(generate<float>(kXorwow, "curandGenerateNormal", kResults, 0.0f, 1.0f),
                 xorwow_pairs, normal_of_pair<S>);
  expect_same<S>(generate<double>(kXorwow, "curandGenerateNormalDouble", kResults, 0.0, 1.0),
                 xorwow_double_pairs, normal_double_of_pair<S>);
}

TEST_F(HostLibrary, PhiloxIsTheGpuLibrarys) {
  using S = curandStatePhilox4_32_10_t;
  expect_same<S>(generate<unsigned>(kPhilox, "curandGenerate", kResults), philox_fours,
                 [](S& s, int) { return curand(&s); });
  expect_same<S>(generate<float>(kPhilox, "curandGenerateUniform", kResults), philox_fours,
                 [](S& s, int) { return curand_uniform(&s); });
  expect_same<S>(generate<double>(kPhilox, "curandGenerateUniformDouble", kResults),
                 philox_double_pairs, [](S& s, int which) {
                   const double2 u = curand_uniform2_double(&s);
                   return which == 0 ? u.x : u.y;
                 });
  expect_same<S>(generate<float>(kPhilox, "curandGenerateNormal", kResults, 0.0f, 1.0f),
                 philox_pairs, normal_of_pair<S>);
  expect_same<S>(generate<double>(kPhilox, "curandGenerateNormalDouble", kResults, 0.0, 1.0),
                 philox_double_pairs, normal_double_of_pair<S>);
}

// States initialised and drawn from in a kernel, one per thread, as a course does: the same
// values as on the host, with any number of workers.
__global__ void draw_per_thread(unsigned long long seed, unsigned* out, int N) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= N) return;
  curandState s;
  curand_init(seed, i, 0, &s);
  skipahead(static_cast<unsigned long long>(i), &s);
  out[i] = curand(&s);
}

TEST(CurandInKernels, EachThreadDrawsItsOwnSubsequence) {
  const int n = 100000;
  unsigned* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, n * sizeof(unsigned)), cudaSuccess);
  const cudaLaunchConfig_t config = default_launch(blocks_for(n, 256), 256);
  ASSERT_EQ(cudaLaunchKernelEx(&config, draw_per_thread, 99ull, out, n), cudaSuccess);
  std::vector<unsigned> got(n);
  ASSERT_EQ(cudaMemcpy(got.data(), out, n * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaFree(out), cudaSuccess);
  for (int i = 0; i < n; i += 997) {
    EXPECT_EQ(got[i], draws(initialised<curandState>(99, i, i), 1)[0]) << i;
  }
}

}  // namespace
