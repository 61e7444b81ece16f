// Kernels that work on the fields of vector-typed elements (uchar3, float3, uchar4), in the
// shapes that Clang's pass plugin turns into a loop over the fields and in the shapes it must
// leave alone: each against the same arithmetic done here, with a guard element after the last
// that no thread may write, at every instruction-set level.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// One field of two elements mixed: what the kernels below compute, here and on the device.
__host__ __device__ unsigned char mixed(unsigned char a, unsigned char b, float w,
                                        float total = 1.0f) {
  return static_cast<unsigned char>(a * w + b * (total - w));
}

// The same work on every field, as the blend does.
__global__ void mix(uchar3* out, const uchar3* a, const uchar3* b, float w, int n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= n) return;
  out[i].x = mixed(a[i].x, b[i].x, w);
  out[i].y = mixed(a[i].y, b[i].y, w);
  out[i].z = mixed(a[i].z, b[i].z, w);
}

__global__ void affine(float3* out, const float3* in, float s, float t, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i].x = in[i].x * s + t;
  out[i].y = in[i].y * s + t;
  out[i].z = in[i].z * s + t;
}

__global__ void mix4(uchar4* out, const uchar4* a, const uchar4* b, float w, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i].x = mixed(a[i].x, b[i].x, w);
  out[i].y = mixed(a[i].y, b[i].y, w);
  out[i].z = mixed(a[i].z, b[i].z, w);
  out[i].w = mixed(a[i].w, b[i].w, w);
}

// Different work on one field.
__global__ void scale_middle(uchar3* out, const uchar3* a, const uchar3* b, float w, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i] = {mixed(a[i].x, b[i].x, w), mixed(a[i].y, b[i].y, w, 0.5f), mixed(a[i].z, b[i].z, w)};
}

// Each field from another field.
__global__ void rotate(uchar3* out, const uchar3* a, const uchar3* b, float w, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i] = {mixed(a[i].y, b[i].y, w), mixed(a[i].z, b[i].z, w), mixed(a[i].x, b[i].x, w)};
}

// The fields written last first.
__global__ void backwards(uchar3* out, const uchar3* a, const uchar3* b, float w, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i].z = mixed(a[i].z, b[i].z, w);
  out[i].y = mixed(a[i].y, b[i].y, w);
  out[i].x = mixed(a[i].x, b[i].x, w);
}

// Each field's lowest byte: loads of one byte that step over a whole element of 4-byte fields.
__global__ void low_bytes(int3* out, const int3* in, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i].x = reinterpret_cast<const unsigned char*>(&in[i].x)[0];
  out[i].y = reinterpret_cast<const unsigned char*>(&in[i].y)[0];
  out[i].z = reinterpret_cast<const unsigned char*>(&in[i].z)[0];
}

// Each field rounded to its byte, through the conversion's range tests (which Clang 19's pass
// plugin once crashed on, taking a load whose address does not step for a field's).
__global__ void rounded(uchar3* out, const float3* in, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i].x = __float2uint_rn(in[i].x);
  out[i].y = __float2uint_rn(in[i].y);
  out[i].z = __float2uint_rn(in[i].z);
}

// The thread's index in the work (kept below 256 with the rest).
__host__ __device__ unsigned char half_plus(unsigned char a, unsigned char b, float w, int i) {
  return static_cast<unsigned char>((a * w + b * (1.0f - w)) * 0.5f + (i & 127));
}

__global__ void plus_index(uchar3* out, const uchar3* a, const uchar3* b, float w, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i] = {half_plus(a[i].x, b[i].x, w, i), half_plus(a[i].y, b[i].y, w, i),
            half_plus(a[i].z, b[i].z, w, i)};
}

template <typename T>
std::vector<T> random_elements(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  for (T& e : v) {
    auto* bytes = reinterpret_cast<unsigned char*>(&e);
    for (size_t k = 0; k < sizeof(T); ++k) bytes[k] = static_cast<unsigned char>(rng());
  }
  return v;
}

// Device memory for n elements and one guard element after them, filled with a pattern.
template <typename T>
struct Buffer {
  explicit Buffer(const std::vector<T>& host) : n(host.size()) {
    EXPECT_EQ(cudaMalloc(&data, (n + 1) * sizeof(T)), cudaSuccess);
    std::vector<T> with_guard = host;
    with_guard.push_back(guard());
    EXPECT_EQ(cudaMemcpy(data, with_guard.data(), (n + 1) * sizeof(T), cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  ~Buffer() { cudaFree(data); }
  static T guard() {
    T g;
    std::memset(&g, 0x5a, sizeof g);
    return g;
  }
  // The n elements; the guard must have kept its pattern.
  std::vector<T> read() const {
    std::vector<T> host(n + 1);
    EXPECT_EQ(cudaMemcpy(host.data(), data, (n + 1) * sizeof(T), cudaMemcpyDeviceToHost),
              cudaSuccess);
    const T g = guard();
    EXPECT_EQ(std::memcmp(&host[n], &g, sizeof g), 0) << "a thread past n wrote";
    host.pop_back();
    return host;
  }
  size_t n;
  T* data = nullptr;
};

// Launches a kernel over n elements in blocks of 256 (the executor is made for each kernel, so
// each case launches its own by name).
using Uchar3Launch = void (*)(uchar3* out, const uchar3* a, const uchar3* b, float w, int n);
#define LAUNCH(kernel)                                                \
  [](uchar3* out, const uchar3* a, const uchar3* b, float w, int n) { \
    kernel<<<(n + 255) / 256, 256>>>(out, a, b, w, n);                \
  }

struct Uchar3Case {
  const char* name;
  Uchar3Launch launch;
  uchar3 (*want)(uchar3 a, uchar3 b, float w, int i);
};

const Uchar3Case kUchar3Cases[] = {
    {"mix", LAUNCH(mix),
     [](uchar3 a, uchar3 b, float w, int) {
       return uchar3{mixed(a.x, b.x, w), mixed(a.y, b.y, w), mixed(a.z, b.z, w)};
     }},
    {"scale_middle", LAUNCH(scale_middle),
     [](uchar3 a, uchar3 b, float w, int) {
       return uchar3{mixed(a.x, b.x, w), mixed(a.y, b.y, w, 0.5f), mixed(a.z, b.z, w)};
     }},
    {"rotate", LAUNCH(rotate),
     [](uchar3 a, uchar3 b, float w, int) {
       return uchar3{mixed(a.y, b.y, w), mixed(a.z, b.z, w), mixed(a.x, b.x, w)};
     }},
    {"backwards", LAUNCH(backwards),
     [](uchar3 a, uchar3 b, float w, int) {
       return uchar3{mixed(a.x, b.x, w), mixed(a.y, b.y, w), mixed(a.z, b.z, w)};
     }},
    {"plus_index", LAUNCH(plus_index),
     [](uchar3 a, uchar3 b, float w, int i) {
       return uchar3{half_plus(a.x, b.x, w, i), half_plus(a.y, b.y, w, i),
                     half_plus(a.z, b.z, w, i)};
     }},
};
#undef LAUNCH

// Sizes with a last block that is full, one short, and one element long; blocks of 256.
const int kSizes[] = {4096, 4095, 4097, 77};

TEST(FieldLoops, Uchar3KernelsGiveEachFieldItsOwnResult) {
  for (const Uchar3Case& c : kUchar3Cases) {
    for (int n : kSizes) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << n << " elements");
      const std::vector<uchar3> a = random_elements<uchar3>(n, 1),
                                b = random_elements<uchar3>(n, 2);
      Buffer<uchar3> da(a), db(b), out{std::vector<uchar3>(n)};
      const float w = 0.3f;
      c.launch(out.data, da.data, db.data, w, n);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      const std::vector<uchar3> got = out.read();
      for (int i = 0; i < n; ++i) {
        const uchar3 want = c.want(a[i], b[i], w, i);
        ASSERT_TRUE(got[i].x == want.x && got[i].y == want.y && got[i].z == want.z)
            << "element " << i << ": " << int{got[i].x} << ' ' << int{got[i].y} << ' '
            << int{got[i].z} << ", want " << int{want.x} << ' ' << int{want.y} << ' '
            << int{want.z};
      }
    }
  }
}

// The output is the first input: each element is read before it is written, as one by one.
TEST(FieldLoops, InPlaceReadsEachElementBeforeWritingIt) {
  const int n = 4095;
  const std::vector<uchar3> a = random_elements<uchar3>(n, 3), b = random_elements<uchar3>(n, 4);
  Buffer<uchar3> da(a), db(b);
  mix<<<(n + 255) / 256, 256>>>(da.data, da.data, db.data, 0.7f, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<uchar3> got = da.read();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(got[i].x == mixed(a[i].x, b[i].x, 0.7f) &&
                got[i].y == mixed(a[i].y, b[i].y, 0.7f) && got[i].z == mixed(a[i].z, b[i].z, 0.7f))
        << "element " << i;
  }
}

// The output overlaps the input one element on: element i reads what element i - 1 wrote when
// the threads run one after the other, as the executor runs them.
TEST(FieldLoops, OverlapOneElementOnSeesEachWriteInThreadOrder) {
  const int n = 1000;
  const std::vector<uchar3> a = random_elements<uchar3>(n + 1, 5),
                            b = random_elements<uchar3>(n, 6);
  Buffer<uchar3> da(a), db(b);
  mix<<<(n + 255) / 256, 256>>>(da.data + 1, da.data, db.data, 0.5f, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<uchar3> want = a;
  for (int i = 0; i < n; ++i) {
    want[i + 1] = {mixed(want[i].x, b[i].x, 0.5f), mixed(want[i].y, b[i].y, 0.5f),
                   mixed(want[i].z, b[i].z, 0.5f)};
  }
  // Blocks may run on different workers, in any order: only the first block's threads are in
  // thread order for certain.
  const std::vector<uchar3> got = da.read();
  for (int i = 0; i <= 256; ++i) {
    ASSERT_TRUE(got[i].x == want[i].x && got[i].y == want[i].y && got[i].z == want[i].z)
        << "element " << i;
  }
}

TEST(FieldLoops, Float3FieldsEachScaled) {
  const int n = 4097;
  std::vector<float3> in(n);
  for (int i = 0; i < n; ++i) in[i] = {i * 0.5f, -i * 0.25f, i * 1.5f + 1};
  Buffer<float3> din(in), out{std::vector<float3>(n)};
  affine<<<(n + 255) / 256, 256>>>(out.data, din.data, 3.0f, -2.0f, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<float3> got = out.read();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(got[i].x == in[i].x * 3.0f + -2.0f && got[i].y == in[i].y * 3.0f + -2.0f &&
                got[i].z == in[i].z * 3.0f + -2.0f)
        << "element " << i;
  }
}

TEST(FieldLoops, Float3FieldsEachRoundedToAByte) {
  const int n = 4097;
  std::vector<float3> in(n);
  for (int i = 0; i < n; ++i) in[i] = {i * 0.37f, 255.5f - i % 256, (i % 7) + 0.5f};
  Buffer<float3> din(in);
  Buffer<uchar3> out{std::vector<uchar3>(n)};
  rounded<<<(n + 255) / 256, 256>>>(out.data, din.data, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<uchar3> got = out.read();
  // Past 255 the conversion's result is the low byte of the unsigned value.
  const auto want = [](float v) {
    return static_cast<unsigned char>(static_cast<unsigned>(std::nearbyint(v)));
  };
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(got[i].x == want(in[i].x) && got[i].y == want(in[i].y) &&
                got[i].z == want(in[i].z))
        << "element " << i << ": " << +got[i].x << ' ' << +got[i].y << ' ' << +got[i].z;
  }
}

TEST(FieldLoops, Int3FieldsTakeTheirOwnLowestBytes) {
  const int n = 4097;
  std::vector<int3> in(n);
  for (int i = 0; i < n; ++i) in[i] = {i * 7 + 1, i * 11 + 2, i * 13 + 3};
  Buffer<int3> din(in), out{std::vector<int3>(n)};
  low_bytes<<<(n + 255) / 256, 256>>>(out.data, din.data, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<int3> got = out.read();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(got[i].x == (in[i].x & 255) && got[i].y == (in[i].y & 255) &&
                got[i].z == (in[i].z & 255))
        << "element " << i << ": " << got[i].x << ' ' << got[i].y << ' ' << got[i].z;
  }
}

TEST(FieldLoops, Uchar4FourFieldsEachMixed) {
  const int n = 4095;
  const std::vector<uchar4> a = random_elements<uchar4>(n, 7), b = random_elements<uchar4>(n, 8);
  Buffer<uchar4> da(a), db(b), out{std::vector<uchar4>(n)};
  mix4<<<(n + 255) / 256, 256>>>(out.data, da.data, db.data, 0.4f, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<uchar4> got = out.read();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(got[i].x == mixed(a[i].x, b[i].x, 0.4f) &&
                got[i].y == mixed(a[i].y, b[i].y, 0.4f) &&
                got[i].z == mixed(a[i].z, b[i].z, 0.4f) && got[i].w == mixed(a[i].w, b[i].w, 0.4f))
        << "element " << i;
  }
}

}  // namespace
