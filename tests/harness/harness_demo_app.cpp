// A small program shaped like the ones the harness drives: it shows "../../a.png", and a
// "Composed Frame" whose colour tells the "alpha" trackbar's position, until Esc is pressed.
#include <cstdio>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

int main() {
  const cv::Mat original = cv::imread("../../a.png", cv::IMREAD_COLOR);
  if (original.empty()) {
    std::fprintf(stderr, "cannot read ../../a.png\n");
    return 1;
  }
  cv::namedWindow("Original Frame", 1);
  cv::imshow("Original Frame", original);

  cv::namedWindow("Composed Frame", 1);
  cv::createTrackbar("alpha", "Composed Frame", nullptr, 100);
  cv::setTrackbarPos("alpha", "Composed Frame", 50);
  constexpr int kEsc = 27;
  do {
    const int alpha = cv::getTrackbarPos("alpha", "Composed Frame");
    cv::imshow("Composed Frame",
               cv::Mat(120, 160, CV_8UC3, cv::Scalar(alpha, 255 - alpha, 2 * alpha)));
  } while ((cv::waitKey(2) & 0xFF) != kEsc);
  return 0;
}
