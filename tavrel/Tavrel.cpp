// Blends two colour images on the GPU with a weight set on a trackbar, relaunching the blend on
// every pass of the display loop until Esc.
#include <cuda_runtime.h>
#include <opencv2/highgui/highgui_c.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "gpu_conventions.h"
#include "image_program.h"

extern "C" void CUDA_Compose_Images(uchar3* ComposedImage_dev, uchar3* Image1_dev,
                                    uchar3* Image2_dev, float alpha, int N, dim3 grid, dim3 block);

// Global because the trackbar callback must reach them.
int alpha_int = 50;
float alpha = 0.5f;

// The trackbar hands over its position; alpha_int follows the slider and alpha is its
// hundredth as the nearest single-precision value.
void Change_alpha(int position, void*) {
  alpha_int = position;
  alpha = static_cast<float>(alpha_int / 100.0);
}

int main() {
  cudaSetDevice(0);
  cv::Mat image1;
  cv::Mat image2;
  cv::Mat composed;

  require_display();
  cv::namedWindow("Original Frame1", cv::WINDOW_AUTOSIZE);
  cv::namedWindow("Original Frame2", cv::WINDOW_AUTOSIZE);
  cv::namedWindow("Composed Frame", cv::WINDOW_AUTOSIZE);
  cv::createTrackbar("alpha", "Composed Frame", nullptr, 100, Change_alpha);
  cv::setTrackbarPos("alpha", "Composed Frame", alpha_int);

  char path[500];
  copy_path(path, "../../baboon.jpg");
  image1 = read_colour_image(path);
  copy_path(path, "../../oskeval.jpg");
  image2 = read_colour_image(path);
  if (image2.size() != image1.size()) {
    std::fprintf(stderr,
                 "Tavrel: the images must be the same size, but '../../baboon.jpg' is %dx%d and "
                 "'../../oskeval.jpg' is %dx%d\n",
                 image1.cols, image1.rows, image2.cols, image2.rows);
    return EXIT_FAILURE;
  }

  const int N = pixel_count(image1, "../../baboon.jpg");
  const size_t bytes = byte_count(N, sizeof(uchar3));
  composed.create(image1.rows, image1.cols, CV_8UC3);

  uchar3* Image1_dev = nullptr;
  uchar3* Image2_dev = nullptr;
  uchar3* ComposedImage_dev = nullptr;
  cudaMalloc(&Image1_dev, bytes);
  cudaMalloc(&Image2_dev, bytes);
  cudaMalloc(&ComposedImage_dev, bytes);
  CUDA_CHECK(cudaMemcpy(Image1_dev, image1.data, bytes, cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(Image2_dev, image2.data, bytes, cudaMemcpyHostToDevice));

  const dim3 block(512, 1, 1);
  const dim3 grid(blocks_for(static_cast<unsigned>(N), block.x), 1, 1);

  cv::imshow("Original Frame1", image1);
  cv::imshow("Original Frame2", image2);
  for (;;) {
    CUDA_Compose_Images(ComposedImage_dev, Image1_dev, Image2_dev, alpha, N, grid, block);
    CUDA_CHECK(cudaMemcpy(composed.data, ComposedImage_dev, bytes, cudaMemcpyDeviceToHost));
    cv::imshow("Composed Frame", composed);
    const char key = static_cast<char>(cvWaitKey(2));
    if (key == 27) break;
  }

  cv::destroyWindow("Original Frame1");
  cv::destroyWindow("Original Frame2");
  cv::destroyWindow("Composed Frame");
  cudaFree(Image1_dev);
  cudaFree(Image2_dev);
  cudaFree(ComposedImage_dev);
  return 0;
}
