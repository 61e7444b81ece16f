// The bright-pixel kernel through its launcher.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "device_buffer.h"
#include "gpu_conventions.h"
#include "launchers.h"

namespace {

const uchar3 kBlue{255, 0, 0};

// Marks the first n pixels of `image` in place; the pixels after them must not change.
std::vector<uchar3> mark(const std::vector<uchar3>& image, int n) {
  DeviceBuffer<uchar3> dev(image);
  CUDA_Brisvane(dev.get(), n, dim3(blocks_for(n, 512)), dim3(512));
  return dev.read();
}

TEST(BrightKernel, MarksExactlyThePixelsWhoseIntegerMeanIsAbove250) {
  struct Case {
    uchar3 pixel;
    bool marked;
  };
  const Case cases[] = {
      {{255, 255, 255}, true},  {{251, 251, 251}, true},  {{255, 255, 243}, true},
      {{243, 255, 255}, true},  {{255, 243, 255}, true},  {{250, 250, 250}, false},
      {{252, 250, 250}, false}, {{255, 255, 242}, false}, {{0, 0, 0}, false},
      {{255, 0, 0}, false},
  };
  std::vector<uchar3> image;
  for (const Case& c : cases) image.push_back(c.pixel);
  const std::vector<uchar3> out = mark(image, static_cast<int>(image.size()));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(out[i], cases[i].marked ? kBlue : cases[i].pixel) << cases[i].pixel;
  }
  // A marked pixel's mean is 85: a second pass changes nothing.
  EXPECT_EQ(mark(out, static_cast<int>(out.size())), out);
}

TEST(BrightKernel, ImagesWithoutBrightPixelsComeBackUnchanged) {
  std::mt19937 rng(5);
  std::vector<uchar3> image(641 * 480);
  for (uchar3& p : image) p = {uchar(rng() % 251), uchar(rng() % 251), uchar(rng() % 251)};
  EXPECT_EQ(mark(image, static_cast<int>(image.size())), image);
}

// 641 x 480 pixels take 601 blocks; the surplus threads of the last one, and every thread when
// N is 0, leave the white pixels after the image alone.
TEST(BrightKernel, SurplusThreadsTouchNothing) {
  for (int n : {641 * 480, 513, 1}) {
    SCOPED_TRACE(n);
    const uchar3 white{255, 255, 255};
    std::vector<uchar3> image(n + 600, white);
    std::vector<uchar3> want = image;
    std::fill(want.begin(), want.begin() + n, kBlue);
    EXPECT_EQ(mark(image, n), want);
  }
  const std::vector<uchar3> white(512, uchar3{255, 255, 255});
  DeviceBuffer<uchar3> dev(white);
  CUDA_Brisvane(dev.get(), 0, dim3(1), dim3(512));
  EXPECT_EQ(dev.read(), white);
}

}  // namespace
