// A host source that includes <cuda_runtime.h> beside the standard library and OpenCV, as the
// programs' host sources do: the device min, max and abs overloads leave std::min and std::max,
// <algorithm> and OpenCV as they were, and the standard names keep their meanings.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <math_constants.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdlib>
#include <limits>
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

// The toolkit's constants, against values worked out here.
TEST(HostHeaders, MathConstants) {
  const long double pi = std::acos(-1.0L);
  EXPECT_EQ(CUDART_PI_F, static_cast<float>(pi));
  EXPECT_EQ(CUDART_PI, static_cast<double>(pi));
  EXPECT_EQ(CUDART_PIO2_F, static_cast<float>(pi / 2));
  EXPECT_EQ(CUDART_SQRT_2PI, static_cast<double>(std::sqrt(2 * pi)));
  EXPECT_EQ(CUDART_L2E, static_cast<double>(1 / std::log(2.0L)));
  EXPECT_EQ(CUDART_LN2_F, static_cast<float>(std::log(2.0L)));
  EXPECT_EQ(CUDART_SQRT_HALF_F, static_cast<float>(std::sqrt(0.5L)));
  EXPECT_TRUE(std::isinf(CUDART_INF_F) && CUDART_INF_F > 0);
  EXPECT_TRUE(std::isnan(CUDART_NAN));
  EXPECT_EQ(CUDART_MIN_DENORM_F, std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(CUDART_MAX_NORMAL_F, std::numeric_limits<float>::max());
  EXPECT_TRUE(std::signbit(CUDART_NEG_ZERO_F));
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
