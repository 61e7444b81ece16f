// The gradient magnitude program through its windows and keys.
#include <cmath>
#include <string>

#include "harness.h"
#include "program_test.h"

namespace {

using program_test::check_message;
using program_test::png_bytes;

const char* const kSource = "quenlor/Quenlor.cpp";

// A dark ground with a colour ramp and two squares: edges of many strengths.
cv::Mat test_grid() {
  cv::Mat image(121, 170, CV_8UC3, cv::Scalar(30, 30, 30));
  for (int c = 0; c < 40; ++c)
    image.col(c).rowRange(0, 20).setTo(cv::Scalar(c * 6, 255 - c * 5, c));
  image(cv::Rect(45, 25, 12, 12)).setTo(cv::Scalar(0, 0, 255));
  image(cv::Rect(10, 30, 8, 15)).setTo(cv::Scalar(200, 200, 200));
  return image;
}

// What the magnitude window shows, worked out here in double precision: each pixel's length of
// its six backward differences, scaled by 255 / (L2 norm), shown as value x 255 clipped.
cv::Mat expected_view(const cv::Mat& image) {
  cv::Mat m(image.size(), CV_64F, cv::Scalar(0));
  for (int r = 0; r < image.rows; ++r) {
    for (int c = 0; c < image.cols; ++c) {
      double sum = 0;
      for (int ch = 0; ch < 3; ++ch) {
        const int v = image.at<cv::Vec3b>(r, c)[ch];
        const int left = c > 0 ? v - image.at<cv::Vec3b>(r, c - 1)[ch] : 0;
        const int up = r > 0 ? v - image.at<cv::Vec3b>(r - 1, c)[ch] : 0;
        sum += left * left + up * up;
      }
      m.at<double>(r, c) = std::sqrt(sum);
    }
  }
  const double norm = cv::norm(m, cv::NORM_L2);
  cv::Mat grey(image.size(), CV_8UC1);
  for (int i = 0; i < static_cast<int>(m.total()); ++i) {
    const double level = norm > 0 ? m.at<double>(i) * 255 * 255 / norm : 0;
    grey.data[i] = static_cast<uchar>(std::lround(std::min(255.0, level)));
  }
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

harness::RunResult end_with_key(harness::Program& p, const char* key) {
  EXPECT_TRUE(p.send_key_until("GradientMagnitude Frame", key, [&] { return !p.running(); }));
  return p.wait_exit();
}

TEST(Quenlor, ShowsTheInputAndItsGradientMagnitudeScaledToAnL2NormOf255) {
  const cv::Mat image = test_grid();
  const cv::Mat view = expected_view(image);
  ASSERT_GT(cv::countNonZero(view.reshape(1) == 255), 0) << "the test image should show white";
  ASSERT_GT(cv::countNonZero((view.reshape(1) > 0) & (view.reshape(1) < 255)), 0)
      << "the test image should show greys";
  harness::ScratchTree tree;
  tree.write_image("Calibration_Grid.bmp", image);
  harness::Program p(program_test::program("Quenlor"), tree.workdir());
  EXPECT_TRUE(p.shows("Original Frame", image));
  // Within one grey level: the program rounds in single precision.
  EXPECT_TRUE(p.shows("GradientMagnitude Frame", view, 1));
  const harness::RunResult r = end_with_key(p, "space");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
}

// 20 million pixels: byte counts of 240 MB per difference image, and a grid of 39063 blocks.
TEST(Quenlor, ALargeImageRunsCorrectly) {
  cv::Mat image(4000, 5000, CV_8UC3);
  for (int r = 0; r < image.rows; ++r) {
    for (int c = 0; c < image.cols; ++c) {
      const bool square = (r / 250 + c / 250) % 2 == 0;
      image.at<cv::Vec3b>(r, c) =
          square ? cv::Vec3b(uchar(c % 256), 40, 200) : cv::Vec3b(10, uchar(r % 256), 60);
    }
  }
  harness::ScratchTree tree;
  tree.write_image("Calibration_Grid.bmp", image);
  harness::Program p(program_test::program("Quenlor"), tree.workdir());
  EXPECT_TRUE(
      p.shows("GradientMagnitude Frame", expected_view(image), 1, std::chrono::seconds(120)));
  const harness::RunResult r = end_with_key(p, "space");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
}

TEST(Quenlor, AUniformImageHasABlackMagnitudeAndAnyKeyEnds) {
  const cv::Mat image(120, 160, CV_8UC3, cv::Scalar(90, 140, 10));
  harness::ScratchTree tree;
  tree.write_image("Calibration_Grid.bmp", image);
  for (const char* key : {"q", "Escape", "Return"}) {
    SCOPED_TRACE(key);
    harness::Program p(program_test::program("Quenlor"), tree.workdir());
    EXPECT_TRUE(
        p.shows("GradientMagnitude Frame", cv::Mat(image.size(), CV_8UC3, cv::Scalar(0, 0, 0))));
    const harness::RunResult r = end_with_key(p, key);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
  }
}

TEST(Quenlor, AFailedCopyReportsItsCheckAndEndsWithStatusOne) {
  harness::ScratchTree tree;
  tree.write_image("Calibration_Grid.bmp", test_grid());
  struct Case {
    const char* rule;
    std::string err;
  };
  const Case cases[] = {
      {"cudaMemcpy:1", check_message(kSource, "cudaMemcpyHostToDevice", cudaErrorInvalidValue)},
      {"cudaMemcpy:2", check_message(kSource, "cudaMemcpyDeviceToHost", cudaErrorInvalidValue)},
      {"kernel:2", check_message(kSource, "cudaMemcpyDeviceToHost", cudaErrorLaunchFailure)},
      {"cudaMalloc:1", check_message(kSource, "cudaMemcpyHostToDevice", cudaErrorInvalidValue)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    harness::Program p(program_test::program("Quenlor"), tree.workdir(),
                       {{"CPU_RUNTIME_FAIL", c.rule}});
    const harness::RunResult r = p.wait_exit();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
  }
}

}  // namespace
