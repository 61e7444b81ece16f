// Writes the demo input images of the image programs into one folder, drawn from code so that
// every run gives the same files.
#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace {

// Smooth colour ramps with rings: something to blend that shows both images.
cv::Mat first_blend_input(cv::Size size) {
  cv::Mat image(size, CV_8UC3);
  for (int r = 0; r < size.height; ++r) {
    for (int c = 0; c < size.width; ++c) {
      const int ring = ((r - size.height / 2) * (r - size.height / 2) +
                        (c - size.width / 2) * (c - size.width / 2)) /
                       900 % 2;
      image.at<cv::Vec3b>(r, c) =
          cv::Vec3b(static_cast<uchar>(255 * c / size.width), static_cast<uchar>(ring ? 200 : 40),
                    static_cast<uchar>(255 * r / size.height));
    }
  }
  return image;
}

// Diagonal stripes and a filled disc.
cv::Mat second_blend_input(cv::Size size) {
  cv::Mat image(size, CV_8UC3);
  for (int r = 0; r < size.height; ++r) {
    for (int c = 0; c < size.width; ++c) {
      const bool stripe = (r + c) / 32 % 2 == 0;
      image.at<cv::Vec3b>(r, c) = stripe ? cv::Vec3b(30, 160, 230) : cv::Vec3b(120, 20, 60);
    }
  }
  cv::circle(image, {size.width / 3, size.height / 2}, size.height / 4, {240, 240, 240},
             cv::FILLED);
  return image;
}

// Grid lines on a dark ground with coloured squares: sharp edges for the gradient.
cv::Mat calibration_grid(cv::Size size) {
  cv::Mat image(size, CV_8UC3, cv::Scalar(20, 20, 20));
  const cv::Scalar colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 255, 255}};
  for (int y = 0; y < size.height; y += 40) {
    for (int x = 0; x < size.width; x += 40) {
      if ((x / 40 + y / 40) % 3 == 0) {
        cv::rectangle(image, {x + 10, y + 10}, {x + 29, y + 29}, colours[(x / 40 + y / 40) % 4],
                      cv::FILLED);
      }
    }
  }
  for (int x = 0; x < size.width; x += 40)
    cv::line(image, {x, 0}, {x, size.height - 1}, {255, 255, 255});
  for (int y = 0; y < size.height; y += 40)
    cv::line(image, {0, y}, {size.width - 1, y}, {255, 255, 255});
  return image;
}

// A station at dusk under a white sun and white lamps: the pixels brighter than the marking
// threshold are the sun, the lamps and their highlights.
cv::Mat station(cv::Size size) {
  cv::Mat image(size, CV_8UC3);
  for (int r = 0; r < size.height; ++r) {
    const uchar sky = static_cast<uchar>(120 + 100 * r / size.height);
    image.row(r).setTo(cv::Scalar(sky, sky / 2 + 40, 90));
  }
  const int ground = size.height * 2 / 3;
  cv::rectangle(image, {0, ground}, {size.width - 1, size.height - 1}, {60, 70, 80}, cv::FILLED);
  cv::rectangle(image, {size.width / 5, ground - 90}, {size.width * 4 / 5, ground}, {90, 110, 150},
                cv::FILLED);
  cv::circle(image, {size.width * 4 / 5, size.height / 6}, 30, {255, 255, 255}, cv::FILLED);
  for (int x = size.width / 5 + 30; x < size.width * 4 / 5; x += 70) {
    cv::rectangle(image, {x, ground - 70}, {x + 16, ground - 54}, {255, 255, 255}, cv::FILLED);
  }
  return image;
}

bool write(const std::string& folder, const char* name, const cv::Mat& image) {
  const std::string path = folder + "/" + name;
  if (!cv::imwrite(path, image, {cv::IMWRITE_JPEG_QUALITY, 95})) {
    std::fprintf(stderr, "make_demo_images: cannot write '%s'\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo_images FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const cv::Size blend_size(512, 384);
  const bool ok = write(folder, "baboon.jpg", first_blend_input(blend_size)) &&
                  write(folder, "oskeval.jpg", second_blend_input(blend_size)) &&
                  write(folder, "Calibration_Grid.bmp", calibration_grid({481, 361})) &&
                  write(folder, "Estacion.jpg", station({640, 480}));
  return ok ? 0 : 1;
}
