// The blend kernel through its launcher.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "device_buffer.h"
#include "gpu_conventions.h"

extern "C" void CUDA_Compose_Images(uchar3* ComposedImage_dev, uchar3* Image1_dev,
                                    uchar3* Image2_dev, float alpha, int N, dim3 grid, dim3 block);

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
