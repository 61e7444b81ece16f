// Writes the blending program's two inputs at 512 x 512 into one folder, as the display-loop
// benchmark needs them. Seeded noise: the same files on every run, and nothing that a codec or
// the blend could take a shortcut through.
#include <cstdint>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

namespace {

constexpr int kSide = 512;

bool write_noise(const std::string& path, uint64_t seed) {
  cv::Mat image(kSide, kSide, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  if (cv::imwrite(path, image)) return true;
  std::fprintf(stderr, "make_loop_images: cannot write '%s'\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_loop_images FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  return write_noise(folder + "/baboon.jpg", 1) && write_noise(folder + "/oskeval.jpg", 2) ? 0 : 1;
}
