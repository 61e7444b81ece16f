// The blending program's display loop without its GPU blend, for measuring that loop beside it:
// the same three windows, trackbar, images and 2 ms key wait. `reference_loop none` shows the
// composed image unchanged on every pass; `reference_loop addweighted` blends it first with the
// image library, whose arithmetic runs on the calling thread. The library keeps its default
// threads, as in the blending program (its window code converts each image shown on them),
// unless a last argument `one-thread` restricts it to the calling thread. Esc ends it.
#include <opencv2/highgui/highgui_c.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <string>

#include "image_program.h"

namespace {

int alpha_int = 50;
float alpha = 0.5f;

void change_alpha(int position, void*) {
  alpha_int = position;
  alpha = static_cast<float>(alpha_int / 100.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  const std::string threads = argc == 3 ? argv[2] : "";
  if (argc > 3 || (mode != "none" && mode != "addweighted") ||
      (argc == 3 && threads != "one-thread")) {
    std::fprintf(stderr, "usage: reference_loop none|addweighted [one-thread]\n");
    return 2;
  }
  const bool blend = mode == "addweighted";
  if (argc == 3) cv::setNumThreads(1);
  cv::Mat image1;
  cv::Mat image2;
  cv::Mat composed;

  require_display();
  cv::namedWindow("Original Frame1", cv::WINDOW_AUTOSIZE);
  cv::namedWindow("Original Frame2", cv::WINDOW_AUTOSIZE);
  cv::namedWindow("Composed Frame", cv::WINDOW_AUTOSIZE);
  cv::createTrackbar("alpha", "Composed Frame", nullptr, 100, change_alpha);
  cv::setTrackbarPos("alpha", "Composed Frame", alpha_int);

  image1 = read_colour_image("../../baboon.jpg");
  image2 = read_colour_image("../../oskeval.jpg");
  // Without a blend the composed window shows the even blend that the first pass would give.
  cv::addWeighted(image1, alpha, image2, 1 - alpha, 0, composed);

  cv::imshow("Original Frame1", image1);
  cv::imshow("Original Frame2", image2);
  for (;;) {
    if (blend) cv::addWeighted(image1, alpha, image2, 1 - alpha, 0, composed);
    cv::imshow("Composed Frame", composed);
    const char key = static_cast<char>(cvWaitKey(2));
    if (key == 27) break;
  }

  cv::destroyWindow("Original Frame1");
  cv::destroyWindow("Original Frame2");
  cv::destroyWindow("Composed Frame");
  return 0;
}
