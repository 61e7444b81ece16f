// The gradient magnitude program through its windows and keys.
#include <chrono>

#include "harness.h"
#include "program_test.h"

namespace {

using program_test::expect_key_ends_cleanly;
using program_test::gradient_view;

// A dark ground with a colour ramp and two squares: edges of many strengths.
cv::Mat test_grid() {
  // The two sizes differ, so a program that exchanged rows and columns would not match the
  // expected view.
  cv::Mat image(121, 170, CV_8UC3, cv::Scalar(30, 30, 30));
  // The factors keep every channel inside a byte without wrapping: the last column, c = 39, gets
  // 39 * 6 = 234, 255 - 39 * 5 = 60 and 39.
  for (int c = 0; c < 40; ++c)
    image.col(c).rowRange(0, 20).setTo(cv::Scalar(c * 6, 255 - c * 5, c));
  image(cv::Rect(45, 25, 12, 12)).setTo(cv::Scalar(0, 0, 255));
  image(cv::Rect(10, 30, 8, 15)).setTo(cv::Scalar(200, 200, 200));
  return image;
}

TEST(Quenlor, ShowsTheInputAndItsGradientMagnitudeScaledToAnL2NormOf255) {
  const cv::Mat image = test_grid();
  const cv::Mat view = gradient_view(image);
  // countNonZero takes a single channel, hence reshape(1); each grey pixel is then counted three
  // times, which a test for more than zero does not mind. Both checks come before the program
  // starts, because a view without clipped or without intermediate values would leave part of the
  // scaling untested.
  ASSERT_GT(cv::countNonZero(view.reshape(1) == 255), 0) << "the test image should show white";
  ASSERT_GT(cv::countNonZero((view.reshape(1) > 0) & (view.reshape(1) < 255)), 0)
      << "the test image should show greys";
  harness::ScratchTree tree;
  tree.write_image("Calibration_Grid.bmp", image);
  harness::Program p(program_test::program("Quenlor"), tree.workdir());
  EXPECT_TRUE(p.shows("Original Frame", image));
  // Within one grey level: the program rounds in single precision.
  EXPECT_TRUE(p.shows("GradientMagnitude Frame", view, 1));
  expect_key_ends_cleanly(p, "GradientMagnitude Frame", "space");
}

// 20 million pixels: byte counts of 240 MB per difference image, and a grid of 39063 blocks.
TEST(Quenlor, ALargeImageRunsCorrectly) {
  cv::Mat image(4000, 5000, CV_8UC3);
  for (int r = 0; r < image.rows; ++r) {
    for (int c = 0; c < image.cols; ++c) {
      // A checkerboard of 250-pixel squares: at row 0, column 249 gives 0 + 0, even, and column
      // 250 gives 0 + 1, odd.
      const bool square = (r / 250 + c / 250) % 2 == 0;
      image.at<cv::Vec3b>(r, c) =
          square ? cv::Vec3b(uchar(c % 256), 40, 200) : cv::Vec3b(10, uchar(r % 256), 60);
    }
  }
  harness::ScratchTree tree;
  tree.write_image("Calibration_Grid.bmp", image);
  harness::Program p(program_test::program("Quenlor"), tree.workdir());
  EXPECT_TRUE(
      p.shows("GradientMagnitude Frame", gradient_view(image), 1, std::chrono::seconds(120)));
  expect_key_ends_cleanly(p, "GradientMagnitude Frame", "space");
}

TEST(Quenlor, AUniformImageHasABlackMagnitudeAndAnyKeyEnds) {
  // All differences are 0, so the norm is 0 too and the scaling must not turn 0 / 0 into something
  // visible.
  const cv::Mat image(120, 160, CV_8UC3, cv::Scalar(90, 140, 10));
  harness::ScratchTree tree;
  tree.write_image("Calibration_Grid.bmp", image);
  // Each key ends the program, so every round starts a new process on the same image file.
  for (const char* key : {"q", "Escape", "Return"}) {
    SCOPED_TRACE(key);
    harness::Program p(program_test::program("Quenlor"), tree.workdir());
    EXPECT_TRUE(
        p.shows("GradientMagnitude Frame", cv::Mat(image.size(), CV_8UC3, cv::Scalar(0, 0, 0))));
    expect_key_ends_cleanly(p, "GradientMagnitude Frame", key);
  }
}

}  // namespace
