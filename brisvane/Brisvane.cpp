// Shows an image before and after the GPU paints its brightest pixels blue, until a key is
// pressed.
#include <cuda_runtime.h>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "gpu_conventions.h"
#include "image_program.h"

extern "C" void CUDA_Brisvane(uchar3* Imag, int N, dim3 grid, dim3 block);

int main() {
  cudaSetDevice(0);
  require_display();
  cv::namedWindow("Original Frame", cv::WINDOW_AUTOSIZE);
  cv::namedWindow("Modified Frame", cv::WINDOW_AUTOSIZE);

  const char* const path = "../../Estacion.jpg";
  cv::Mat image = read_colour_image(path);
  // The window keeps its own copy, so it goes on showing the image as read.
  cv::imshow("Original Frame", image);

  const int N = pixel_count(image, path);
  const size_t S = byte_count(N, sizeof(uchar3));
  uchar3* image_dev = nullptr;
  cudaMalloc(&image_dev, S);
  CUDA_CHECK(cudaMemcpy(image_dev, image.data, S, cudaMemcpyHostToDevice));

  const dim3 block(512, 1, 1);
  const dim3 grid(blocks_for(static_cast<unsigned>(N), block.x), 1, 1);
  CUDA_Brisvane(image_dev, N, grid, block);
  CUDA_CHECK(cudaMemcpy(image.data, image_dev, S, cudaMemcpyDeviceToHost));

  cv::imshow("Modified Frame", image);
  cv::waitKey(0);

  cv::destroyWindow("Original Frame");
  cv::destroyWindow("Modified Frame");
  cudaFree(image_dev);
  return 0;
}
