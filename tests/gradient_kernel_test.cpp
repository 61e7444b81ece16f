// The difference and magnitude kernels through their launchers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "device_buffer.h"
#include "gpu_conventions.h"
#include "launchers.h"

namespace {

// The approximate square root's relative error is well below this.
constexpr double kRootTolerance = 4e-7;
const int3 kSentinel{-999, -999, -999};

struct Gradient {
  std::vector<int3> dx, dy;
  std::vector<float> mg;
};

// Runs the three kernels as the program does, on an image of `width` columns. Each output has
// one guard element after its N elements, which must keep its sentinel.
Gradient gradient(const std::vector<uchar3>& image, int width) {
  const int n = static_cast<int>(image.size());
  const dim3 grid(blocks_for(n, 512));
  const dim3 block(512);
  DeviceBuffer<uchar3> src(image);
  DeviceBuffer<int3> dx(std::vector<int3>(n + 1, kSentinel));
  DeviceBuffer<int3> dy(std::vector<int3>(n + 1, kSentinel));
  DeviceBuffer<float> mg(std::vector<float>(n + 1, -1.0f));
  CUDA_Dx(dx.get(), src.get(), n, width, grid, block);
  CUDA_Dy(dy.get(), src.get(), n, width, grid, block);
  CUDA_MG(mg.get(), dx.get(), dy.get(), n, grid, block);
  Gradient g{dx.read(), dy.read(), mg.read()};
  EXPECT_EQ(g.dx[n], kSentinel);
  EXPECT_EQ(g.dy[n], kSentinel);
  EXPECT_EQ(g.mg[n], -1.0f);
  g.dx.pop_back();
  g.dy.pop_back();
  g.mg.pop_back();
  return g;
}

int3 minus(const uchar3& a, const uchar3& b) {
  return {int{a.x} - int{b.x}, int{a.y} - int{b.y}, int{a.z} - int{b.z}};
}

void expect_near_relative(float got, double want) {
  EXPECT_NEAR(got, want, want * kRootTolerance + 1e-30) << "want " << want;
}

TEST(GradientKernels, TwoByTwoWithOneColouredPixel) {
  const uchar3 black{0, 0, 0};
  const Gradient g = gradient({black, {3, 4, 0}, black, black}, 2);
  const std::vector<int3> want_dx = {{0, 0, 0}, {3, 4, 0}, {0, 0, 0}, {0, 0, 0}};
  const std::vector<int3> want_dy = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {-3, -4, 0}};
  EXPECT_EQ(g.dx, want_dx);
  EXPECT_EQ(g.dy, want_dy);
  const double want_mg[] = {0, 5, 0, 5};
  for (int i = 0; i < 4; ++i) expect_near_relative(g.mg[i], want_mg[i]);
}

TEST(GradientKernels, SignsSurviveAndTheLargestMagnitudeIsReached) {
  const Gradient g = gradient({{30, 20, 10}, {10, 20, 30}}, 2);
  EXPECT_EQ(g.dx[1], (int3{-20, 0, 20}));

  const uchar3 black{0, 0, 0};
  const uchar3 white{255, 255, 255};
  const Gradient w = gradient({black, black, black, white}, 2);
  EXPECT_EQ(w.dx[3], (int3{255, 255, 255}));
  EXPECT_EQ(w.dy[3], (int3{255, 255, 255}));
  expect_near_relative(w.mg[3], std::sqrt(6.0 * 255 * 255));
}

// Any image against differences and magnitudes worked out here, over shapes that put row
// starts and the first row in every position of a block, odd sizes included.
TEST(GradientKernels, MatchIndependentValuesOverShapes) {
  struct Shape {
    int width, height;
  };
  const Shape shapes[] = {{1, 1}, {1, 700}, {700, 1}, {2, 2}, {113, 113}, {512, 3}, {641, 5}};
  std::mt19937 rng(7);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.width << " x " << s.height);
    std::vector<uchar3> image(s.width * s.height);
    for (uchar3& p : image) p = {uchar(rng()), uchar(rng()), uchar(rng())};
    const Gradient g = gradient(image, s.width);
    for (int i = 0; i < s.width * s.height; ++i) {
      const int3 zero{0, 0, 0};
      const int3 dx = i % s.width == 0 ? zero : minus(image[i], image[i - 1]);
      const int3 dy = i < s.width ? zero : minus(image[i], image[i - s.width]);
      ASSERT_EQ(g.dx[i], dx) << "pixel " << i;
      ASSERT_EQ(g.dy[i], dy) << "pixel " << i;
      double sum = 0;
      for (int d : {dx.x, dx.y, dx.z, dy.x, dy.y, dy.z}) sum += double(d) * d;
      ASSERT_NEAR(g.mg[i], std::sqrt(sum), std::sqrt(sum) * kRootTolerance) << "pixel " << i;
    }
  }
}

}  // namespace
