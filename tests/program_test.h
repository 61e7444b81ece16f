// What the tests of whole programs share: where the programs and their sources are, the exact
// message a failed check prints, and test images.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

namespace program_test {

inline std::string program(const std::string& name) { return std::string(BIN_DIR) + "/" + name; }

// The 1-based number of the one line of `source` (relative to the project root) that contains
// `needle`, so that tests follow the code when lines move.
inline int line_of(const std::string& source, const std::string& needle) {
  std::ifstream in(std::string(SOURCE_DIR) + "/" + source);
  EXPECT_TRUE(in) << "cannot open " << source;
  int found = 0;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(needle) == std::string::npos) continue;
    EXPECT_EQ(found, 0) << "'" << needle << "' stands on more than one line of " << source;
    found = number;
  }
  EXPECT_NE(found, 0) << "'" << needle << "' is not in " << source;
  return found;
}

// What CUDA_CHECK prints when the call on the line of `source` holding `needle` fails.
inline std::string check_message(const std::string& source, const std::string& needle,
                                 cudaError_t status) {
  return "Cuda error in file '" + source + "' in line " + std::to_string(line_of(source, needle)) +
         " : " + cudaGetErrorString(status) + ".\n";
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

}  // namespace program_test
