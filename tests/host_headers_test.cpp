// A host source that includes <cuda_runtime.h> beside the standard library and OpenCV, as the
// programs' host sources do: the device min, max and abs overloads leave std::min and std::max,
// <algorithm> and OpenCV as they were, and the standard names keep their meanings.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace {

using namespace std;

TEST(HostHeaders, StandardMinAndMaxBesideTheDeviceOverloads) {
  EXPECT_EQ(std::min(3, 4), 3);
  EXPECT_EQ(std::max<long>(3, 4L), 4L);
  EXPECT_EQ(std::min({5, 2, 9}), 2);
  EXPECT_EQ(std::max(std::string("a"), std::string("b")), "b");
  const vector<int> v = {4, 1, 3};
  EXPECT_EQ(*std::min_element(v.begin(), v.end()), 1);
  // Unqualified, with std's names visible: the device overloads for the built-in types, the
  // standard templates for the rest, as under nvcc.
  EXPECT_EQ(min(-1, 2), -1);
  EXPECT_EQ(max(2.5, 1.0), 2.5);
  EXPECT_EQ(min(-1, 1u), 1u);  // int and unsigned compare as unsigned, as in device code
  EXPECT_EQ(max(string("x"), string("y")), "y");
  EXPECT_EQ(abs(-3), 3);
  EXPECT_EQ(abs(-2.5f), 2.5f);
  EXPECT_EQ(abs(-4LL), 4LL);
  std::any held = 1;
  EXPECT_TRUE(held.has_value());
}

TEST(HostHeaders, OpenCvStillComputes) {
  cv::Mat m(2, 2, CV_8UC1, cv::Scalar(7));
  m.at<uchar>(1, 1) = 200;
  double lo = 0, hi = 0;
  cv::minMaxLoc(m, &lo, &hi);
  EXPECT_EQ(lo, 7);
  EXPECT_EQ(hi, 200);
  const cv::Mat raised = cv::max(m, 100);
  EXPECT_EQ(raised.at<uchar>(0, 0), 100);
}

}  // namespace
