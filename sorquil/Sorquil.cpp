// Copies an image into GPU memory and straight back, with no kernel, and shows the copy until a
// key is pressed.
#include <cuda_runtime.h>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "gpu_conventions.h"
#include "image_program.h"

int main() {
  cudaSetDevice(0);
  require_display();
  cv::namedWindow("Original Frame", cv::WINDOW_AUTOSIZE);

  char path[500];
  copy_path(path, "../../Estacion.jpg");
  cv::Mat image = read_colour_image(path);

  const size_t S = byte_count(pixel_count(image, path), sizeof(uchar3));
  void* image_dev = nullptr;
  cudaMalloc(&image_dev, S);
  CUDA_CHECK(cudaMemcpy(image_dev, image.data, S, cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(image.data, image_dev, S, cudaMemcpyDeviceToHost));

  cv::imshow("Original Frame", image);
  cv::waitKey(0);

  cv::destroyWindow("Original Frame");
  cudaFree(image_dev);
  return 0;
}
