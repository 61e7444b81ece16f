// The blend kernel through its launcher.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "device_buffer.h"
#include "gpu_conventions.h"
#include "launchers.h"

namespace {

// Blends n pixels with the program's geometry; one extra pixel after the output is a guard
// that must keep its sentinel.
std::vector<uchar3> blend(const std::vector<uchar3>& first, const std::vector<uchar3>& second,
                          float alpha) {
  const int n = static_cast<int>(first.size());
  const uchar3 sentinel{11, 22, 33};
  std::vector<uchar3> out(n + 1, uchar3{7, 7, 7});
  out[n] = sentinel;
  DeviceBuffer<uchar3> a(first), b(second), c(out);
  CUDA_Compose_Images(c.get(), a.get(), b.get(), alpha, n, dim3(blocks_for(n, 512)), dim3(512));
  std::vector<uchar3> result = c.read();
  EXPECT_EQ(result[n], sentinel) << "a thread past N wrote";
  result.pop_back();
  return result;
}

std::vector<uchar3> random_image(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uchar3> image(n);
  for (uchar3& p : image) p = {uchar(rng()), uchar(rng()), uchar(rng())};
  return image;
}

TEST(BlendKernel, WeightOneGivesTheFirstImageAndZeroTheSecond) {
  const std::vector<uchar3> first = random_image(1000, 1);
  const std::vector<uchar3> second = random_image(1000, 2);
  EXPECT_EQ(blend(first, second, 1.0f), first);
  EXPECT_EQ(blend(first, second, 0.0f), second);
}

TEST(BlendKernel, EvenWeightGivesTheMeanRoundedDownForEveryPairOfBytes) {
  std::vector<uchar3> first, second;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      first.push_back({uchar(a), uchar(b), uchar(255 - a)});
      second.push_back({uchar(b), uchar(a), uchar(255 - b)});
    }
  }
  const std::vector<uchar3> out = blend(first, second, 0.5f);
  for (size_t i = 0; i < out.size(); ++i) {
    const uchar3 want{uchar((first[i].x + second[i].x) / 2), uchar((first[i].y + second[i].y) / 2),
                      uchar((first[i].z + second[i].z) / 2)};
    ASSERT_EQ(out[i], want) << "pixel " << i;
  }
}

TEST(BlendKernel, KnownWeightsAndBytes) {
  struct Case {
    float alpha;
    unsigned char first, second, want;
  };
  const Case cases[] = {
      {0.5f, 255, 0, 127},
      {0.5f, 3, 4, 3},
      {0.25f, 255, 0, 63},
      {0.25f, 0, 255, 191},
      {0.75f, 0, 255, 63},
      {0.75f, 255, 0, 191},
      // Position 4 of the trackbar: equal bytes do not survive the rounding.
      {static_cast<float>(4 / 100.0), 3, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "alpha " << c.alpha << ", " << int{c.first} << " and " << int{c.second});
    // Each channel on its own: the byte in x, then y, then z, the other two black.
    const std::vector<uchar3> first = {{c.first, 0, 0}, {0, c.first, 0}, {0, 0, c.first}};
    const std::vector<uchar3> second = {{c.second, 0, 0}, {0, c.second, 0}, {0, 0, c.second}};
    const std::vector<uchar3> want = {{c.want, 0, 0}, {0, c.want, 0}, {0, 0, c.want}};
    EXPECT_EQ(blend(first, second, c.alpha), want);
  }
}

// The GPU's conversion of a channel's sum, worked out in double precision: truncation toward
// zero, 0 for negative sums and NaN, 4294967295 from 2^32 on; the kernel keeps its low byte.
uchar gpu_byte(float sum) {
  if (std::isnan(sum) || sum <= 0.0f) return 0;
  if (static_cast<double>(sum) >= 4294967296.0) return 255;
  return static_cast<uchar>(static_cast<uint64_t>(std::trunc(static_cast<double>(sum))));
}

// Weights outside [0, 1] give sums that are negative, beyond 2^31 and 2^32, infinite or NaN
// (0 times an infinite weight): every byte is the GPU's, at whatever level the kernel runs.
TEST(BlendKernel, EveryWeightGivesTheBytesOfTheGpuConversion) {
  const float inf = std::numeric_limits<float>::infinity();
  const float weights[] = {
      0.0f, 0.3f,   1.0f,  -0.5f,  1.5f, 3.0f, -100.0f,
      2e7f, 1.3e8f, 1e10f, -1e10f, inf,  -inf, std::numeric_limits<float>::quiet_NaN()};
  std::vector<uchar3> first, second;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      first.push_back({uchar(a), uchar(b), uchar(255 - a)});
      second.push_back({uchar(b), uchar(a), uchar(b ^ 0x5A)});
    }
  }
  for (const float alpha : weights) {
    SCOPED_TRACE(testing::Message() << "alpha " << alpha);
    const float w = 1.0f - alpha;
    const auto want = [&](uchar f, uchar s) {
      const float t = static_cast<float>(s) * w;
      return gpu_byte(static_cast<float>(f) * alpha + t);
    };
    const std::vector<uchar3> out = blend(first, second, alpha);
    int wrong = 0;
    for (size_t i = 0; i < out.size() && wrong < 5; ++i) {
      const uchar3 expected{want(first[i].x, second[i].x), want(first[i].y, second[i].y),
                            want(first[i].z, second[i].z)};
      if (!(out[i] == expected)) {
        ++wrong;
        ADD_FAILURE() << "pixel " << i << ": " << int{out[i].x} << ' ' << int{out[i].y} << ' '
                      << int{out[i].z} << ", want " << int{expected.x} << ' ' << int{expected.y}
                      << ' ' << int{expected.z};
      }
    }
  }
}

TEST(BlendKernel, SurplusThreadsWriteNothing) {
  for (int n : {1, 511, 513}) {
    SCOPED_TRACE(n);
    const std::vector<uchar3> first = random_image(n, 3);
    EXPECT_EQ(blend(first, first, 1.0f), first);
  }
  // N = 0 with one whole block of threads: nothing written.
  std::vector<uchar3> out(4, uchar3{9, 9, 9});
  DeviceBuffer<uchar3> a(out), c(out);
  CUDA_Compose_Images(c.get(), a.get(), a.get(), 0.5f, 0, dim3(1), dim3(512));
  EXPECT_EQ(c.read(), out);
}

}  // namespace
