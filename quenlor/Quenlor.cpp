// Computes a colour image's gradient magnitude on the GPU and shows it scaled to an L2 norm of
// 255 beside the input, until a key is pressed.
#include <cuda_runtime.h>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "gpu_conventions.h"
#include "image_program.h"

// The three launchers form a chain: the first two each turn the uchar3 image into one int3 per
// pixel, and CUDA_MG turns both int3 arrays into one float per pixel, so it has to be launched
// last.
extern "C" void CUDA_Dx(int3* Imag_dst, uchar3* Imag_src, int N, int Width, dim3 grid, dim3 block);
extern "C" void CUDA_Dy(int3* Imag_dst, uchar3* Imag_src, int N, int Width, dim3 grid, dim3 block);
extern "C" void CUDA_MG(float* ImageMG_dev, int3* ImagDx_dev, int3* ImagDy_dev, int N, dim3 grid,
                        dim3 block);

int main() {
  cudaSetDevice(0);
  cv::Mat image;
  cv::Mat magnitude;

  require_display();
  cv::namedWindow("Original Frame", cv::WINDOW_AUTOSIZE);
  cv::namedWindow("GradientMagnitude Frame", cv::WINDOW_AUTOSIZE);

  char path[500];
  copy_path(path, "../../Calibration_Grid.bmp");
  image = read_colour_image(path);

  const int Width = image.cols;
  const int height = image.rows;
  const int N = pixel_count(image, path);
  const size_t image_bytes = byte_count(N, sizeof(uchar3));
  const size_t difference_bytes = byte_count(N, sizeof(int3));
  const size_t magnitude_bytes = byte_count(N, sizeof(float));
  // The destination must exist before the copy back; a freshly created Mat is continuous, so one
  // copy of N floats fills it.
  magnitude.create(height, Width, CV_32FC1);

  uchar3* image_dev = nullptr;
  int3* ImagDx_dev = nullptr;
  int3* ImagDy_dev = nullptr;
  float* ImageMG_dev = nullptr;
  cudaMalloc(&image_dev, image_bytes);
  cudaMalloc(&ImagDx_dev, difference_bytes);
  cudaMalloc(&ImagDy_dev, difference_bytes);
  cudaMalloc(&ImageMG_dev, magnitude_bytes);
  CUDA_CHECK(cudaMemcpy(image_dev, image.data, image_bytes, cudaMemcpyHostToDevice));

  const dim3 block(512, 1, 1);
  // A last, partly used block still has 512 threads: 641 x 480 = 307680 pixels take 601 blocks,
  // 307712 threads, which is why the launchers also get N.
  const dim3 grid(blocks_for(static_cast<unsigned>(N), block.x), 1, 1);
  CUDA_Dx(ImagDx_dev, image_dev, N, Width, grid, block);
  CUDA_Dy(ImagDy_dev, image_dev, N, Width, grid, block);
  CUDA_MG(ImageMG_dev, ImagDx_dev, ImagDy_dev, N, grid, block);
  CUDA_CHECK(cudaMemcpy(magnitude.data, ImageMG_dev, magnitude_bytes, cudaMemcpyDeviceToHost));

  // Afterwards the root of the sum of squares is 255. imshow multiplies float pixels by 255, so
  // 1.0 already shows white: 65025 equal magnitudes would each become 255 / 255 = 1.
  cv::normalize(magnitude, magnitude, 255.0, 0.0, cv::NORM_L2, -1, cv::noArray());
  cv::imshow("Original Frame", image);
  cv::imshow("GradientMagnitude Frame", magnitude);
  cv::waitKey(0);

  cv::destroyWindow("Original Frame");
  cv::destroyWindow("GradientMagnitude Frame");
  cudaFree(image_dev);
  cudaFree(ImagDx_dev);
  cudaFree(ImagDy_dev);
  cudaFree(ImageMG_dev);
  return 0;
}
