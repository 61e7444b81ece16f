// The image programs' shared helpers, on sizes and paths no real file needs to have.
#include "image_program.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// A header of the given size over no real pixels: only its dimensions are read.
cv::Mat header(int rows, int cols) {
  static unsigned char pixel[3];
  return cv::Mat(rows, cols, CV_8UC3, pixel);
}

TEST(ImageProgram, PixelCountsUpToTheLargest32BitCountAreKept) {
  EXPECT_EQ(pixel_count(header(1, 1), "x"), 1);
  EXPECT_EQ(pixel_count(header(480, 641), "x"), 641 * 480);
  EXPECT_EQ(pixel_count(header(46340, 46340), "x"), 46340 * 46340);
  EXPECT_EQ(pixel_count(header(1, INT_MAX), "x"), INT_MAX);
  // 12-byte records of the largest count: far beyond 32 bits, exact in size_t.
  EXPECT_EQ(byte_count(INT_MAX, 12), size_t{INT_MAX} * 12);
}

TEST(ImageProgramDeathTest, LargerImagesAreRefusedNamingThePath) {
  const std::string message =
      "image_program_test: the image '../../big.bmp' has more pixels than a 32-bit pixel count "
      "can hold\n";
  EXPECT_EXIT(pixel_count(header(46341, 46341), "../../big.bmp"), testing::ExitedWithCode(1),
              "^" + message + "$");
  EXPECT_EXIT(pixel_count(header(2, INT_MAX / 2 + 1), "../../big.bmp"), testing::ExitedWithCode(1),
              "^" + message + "$");
}

TEST(ImageProgramDeathTest, APathLongerThanTheBufferIsRefused) {
  char buffer[500];
  const std::string fits(499, 'a');
  copy_path(buffer, fits.c_str());
  EXPECT_EQ(std::string(buffer), fits);
  const std::string too_long(500, 'b');
  EXPECT_EXIT(copy_path(buffer, too_long.c_str()), testing::ExitedWithCode(1),
              "^image_program_test: the path '" + too_long + "' does not fit the path buffer\n$");
}

}  // namespace
