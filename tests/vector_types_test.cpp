// The vector types with the real runtime's sizes and alignments, their make_ functions, and dim3.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

namespace {

// Rounds up to the next multiple and leaves exact multiples alone: 5 bytes at alignment 4 give (5
// + 3) / 4 * 4 = 8, while float3's 12 bytes give 15 / 4 * 4 = 12.
constexpr size_t padded(size_t bytes, size_t alignment) {
  return (bytes + alignment - 1) / alignment * alignment;
}

// Each type of n components of C: its alignment as the real runtime's header has it, and its
// components with no gaps, padded to that alignment.
#define EXPECT_LAYOUT(type, C, n, alignment)                                                    \
  static_assert(sizeof(type) == padded(n * sizeof(C), alignment), #type " has the wrong size"); \
  static_assert(alignof(type) == alignment, #type " has the wrong alignment");

// These are checked at compile time, so a wrong layout stops the build. Three-component types keep
// the alignment of their component, so an array of float3 advances by 12 bytes and one of float4
// by 16. The rows for long hold only where long has 8 bytes.
EXPECT_LAYOUT(char1, signed char, 1, 1)
EXPECT_LAYOUT(char2, signed char, 2, 2)
EXPECT_LAYOUT(char3, signed char, 3, 1)
EXPECT_LAYOUT(char4, signed char, 4, 4)
EXPECT_LAYOUT(uchar1, unsigned char, 1, 1)
EXPECT_LAYOUT(uchar2, unsigned char, 2, 2)
EXPECT_LAYOUT(uchar3, unsigned char, 3, 1)
EXPECT_LAYOUT(uchar4, unsigned char, 4, 4)
EXPECT_LAYOUT(short1, short, 1, 2)
EXPECT_LAYOUT(short2, short, 2, 4)
EXPECT_LAYOUT(short3, short, 3, 2)
EXPECT_LAYOUT(short4, short, 4, 8)
EXPECT_LAYOUT(ushort2, unsigned short, 2, 4)
EXPECT_LAYOUT(ushort4, unsigned short, 4, 8)
EXPECT_LAYOUT(int1, int, 1, 4)
EXPECT_LAYOUT(int2, int, 2, 8)
EXPECT_LAYOUT(int3, int, 3, 4)
EXPECT_LAYOUT(int4, int, 4, 16)
EXPECT_LAYOUT(uint2, unsigned, 2, 8)
EXPECT_LAYOUT(uint3, unsigned, 3, 4)
EXPECT_LAYOUT(uint4, unsigned, 4, 16)
EXPECT_LAYOUT(float1, float, 1, 4)
EXPECT_LAYOUT(float2, float, 2, 8)
EXPECT_LAYOUT(float3, float, 3, 4)
EXPECT_LAYOUT(float4, float, 4, 16)
EXPECT_LAYOUT(long1, long, 1, 8)
EXPECT_LAYOUT(long2, long, 2, 16)
EXPECT_LAYOUT(long3, long, 3, 8)
EXPECT_LAYOUT(ulong2, unsigned long, 2, 16)
EXPECT_LAYOUT(longlong1, long long, 1, 8)
EXPECT_LAYOUT(longlong2, long long, 2, 16)
EXPECT_LAYOUT(longlong3, long long, 3, 8)
EXPECT_LAYOUT(ulonglong2, unsigned long long, 2, 16)
EXPECT_LAYOUT(double1, double, 1, 8)
EXPECT_LAYOUT(double2, double, 2, 16)
EXPECT_LAYOUT(double3, double, 3, 8)
EXPECT_LAYOUT(long4_16a, long, 4, 16)
EXPECT_LAYOUT(long4_32a, long, 4, 32)
EXPECT_LAYOUT(ulong4_32a, unsigned long, 4, 32)
EXPECT_LAYOUT(longlong4_16a, long long, 4, 16)
EXPECT_LAYOUT(ulonglong4_32a, unsigned long long, 4, 32)
EXPECT_LAYOUT(double4_16a, double, 4, 16)
EXPECT_LAYOUT(double4_32a, double, 4, 32)
// The four-component types of 8-byte components that the real runtime deprecates.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
EXPECT_LAYOUT(long4, long, 4, 16)
EXPECT_LAYOUT(ulong4, unsigned long, 4, 16)
EXPECT_LAYOUT(longlong4, long long, 4, 16)
EXPECT_LAYOUT(ulonglong4, unsigned long long, 4, 16)
EXPECT_LAYOUT(double4, double, 4, 16)
#pragma GCC diagnostic pop
#undef EXPECT_LAYOUT

TEST(VectorTypes, MakeFunctionsFillEveryComponentInOrder) {
  // The four values differ, so swapped components would show, and each is exact in binary, so
  // comparing with == is sound.
  const float4 f = make_float4(1.5f, -2.0f, 3.25f, 4.0f);
  EXPECT_EQ(f.x, 1.5f);
  EXPECT_EQ(f.y, -2.0f);
  EXPECT_EQ(f.z, 3.25f);
  EXPECT_EQ(f.w, 4.0f);
  const int2 i = make_int2(-7, 9);
  EXPECT_EQ(i.x, -7);
  EXPECT_EQ(i.y, 9);
  const uchar3 c = make_uchar3(1, 2, 255);
  EXPECT_EQ(c.z, 255);
  // 1e300 lies far outside the range of float, so a component that passed through float on the way
  // would not come back equal.
  const double2 d = make_double2(0.5, 1e300);
  EXPECT_EQ(d.y, 1e300);
  // The lowest value of a signed char. A plain char is unsigned on some platforms and could not
  // hold it.
  const char1 one = make_char1(-128);
  EXPECT_EQ(one.x, -128);
  const ulonglong2 u = make_ulonglong2(~0ull, 1);
  EXPECT_EQ(u.x, ~0ull);
  const double4_32a wide = make_double4_32a(1, 2, 3, 4);
  EXPECT_EQ(wide.w, 4);
  // Four floats are one 16-byte unit: an array of them has no gaps.
  float4 pair[2] = {make_float4(1, 2, 3, 4), make_float4(5, 6, 7, 8)};
  // Index 5 is the second component of the second element: four floats of pair[0], then x = 5 and
  // y = 6. Any padding between the elements would shift it.
  EXPECT_EQ(reinterpret_cast<float*>(pair)[5], 6.0f);
  static_assert(make_short2(3, 4).y == 4, "the make_ functions are constexpr");
}

TEST(VectorTypes, Dim3FromIntegersAndFromUint3) {
  // A const object without an initialiser compiles only if the type initialises itself. The
  // default of 1 in each direction keeps the product of the extents from becoming zero when a
  // dimension is left out.
  const dim3 defaults;
  EXPECT_EQ(defaults.x, 1u);
  EXPECT_EQ(defaults.y, 1u);
  EXPECT_EQ(defaults.z, 1u);
  // The omitted z falls back to 1, so the extent is 16 * 8 * 1 = 128.
  const dim3 two(16, 8);
  EXPECT_EQ(two.x, 16u);
  EXPECT_EQ(two.y, 8u);
  EXPECT_EQ(two.z, 1u);
  const dim3 from(make_uint3(2, 3, 4));
  EXPECT_EQ(from.x * from.y * from.z, 24u);
  // Relies on an implicit conversion from dim3 back to uint3; an explicit one would not compile in
  // this form. The sum is 5 + 6 + 7 = 18.
  const uint3 back = dim3(5, 6, 7);
  EXPECT_EQ(back.x + back.y + back.z, 18u);
}

}  // namespace
