// What the tests of the image programs share besides program_output.h: test images, and what
// the programs show, worked out independently of them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "program_output.h"

namespace program_test {

// Types `key` into the window until the program ends, and expects the end of a normal run:
// nothing on standard output or standard error, and status 0.
inline void expect_key_ends_cleanly(harness::Program& p, const std::string& title,
                                    const std::string& key) {
  EXPECT_TRUE(p.send_key_until(title, key, [&] { return !p.running(); })) << key;
  const harness::RunResult r = p.wait_exit();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
}

// A colour image of random pixels.
inline cv::Mat random_image(int width, int height, unsigned seed) {
  cv::Mat image(height, width, CV_8UC3);
  std::mt19937 rng(seed);
  for (auto it = image.begin<cv::Vec3b>(); it != image.end<cv::Vec3b>(); ++it) {
    *it = cv::Vec3b(uchar(rng()), uchar(rng()), uchar(rng()));
  }
  return image;
}

// The image encoded as PNG: readers go by the content, not the name, so a test can put exact
// pixels at a path that ends in .jpg.
inline std::string png_bytes(const cv::Mat& image) {
  std::vector<uchar> buffer;
  EXPECT_TRUE(cv::imencode(".png", image, buffer));
  return std::string(buffer.begin(), buffer.end());
}

// Pixel by pixel, channel by channel: what `f` makes of each pair of bytes.
inline cv::Mat combine(const cv::Mat& a, const cv::Mat& b, const std::function<int(int, int)>& f) {
  cv::Mat out(a.size(), CV_8UC3);
  for (int i = 0; i < static_cast<int>(a.total()) * 3; ++i)
    out.data[i] = uchar(f(a.data[i], b.data[i]));
  return out;
}

// Tavrel's blend at the slider's starting weight of one half.
inline cv::Mat even_blend(const cv::Mat& a, const cv::Mat& b) {
  return combine(a, b, [](int x, int y) { return (x + y) / 2; });
}

// What Quenlor's magnitude window shows, worked out here in double precision: each pixel's
// length of its six backward differences, scaled by 255 / (L2 norm), shown as value x 255
// clipped.
inline cv::Mat gradient_view(const cv::Mat& image) {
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

// Brisvane's result: every pixel whose integer channel mean is above 250 (a sum of at least
// 753) painted pure blue.
inline cv::Mat marked(const cv::Mat& image) {
  cv::Mat out = image.clone();
  for (auto it = out.begin<cv::Vec3b>(); it != out.end<cv::Vec3b>(); ++it) {
    if ((*it)[0] + (*it)[1] + (*it)[2] >= 753) *it = cv::Vec3b(255, 0, 0);
  }
  return out;
}

}  // namespace program_test
