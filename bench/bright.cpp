// The bright-pixel marking (Brisvane's kernel) through the runtime, its body as a plain loop and
// the same test as a plain loop.
#include <vector>

#include "bench.h"
#include "launchers.h"

namespace {

using namespace bench;

// An eighth of the pixels, at random places, are bright enough to be marked. A marked pixel is
// no longer bright, so the image is restored before every pass.
struct BrightImage {
  explicit BrightImage(int side) : n(side * side), pristine(synthetic_image(side, 4)), image(n) {
    for (uchar3& p : pristine) {
      if (p.x < 32) p = {252, 255, 251};
    }
  }
  void restore() { image.upload(pristine); }
  int n;
  std::vector<uchar3> pristine;
  DeviceArray<uchar3> image;
};

void bright_runtime(benchmark::State& state) {
  BrightImage b(side(state));
  const dim3 grid = image_grid(b.n);
  time_op_after(
      state, [&] { b.restore(); },
      [&] {
        CUDA_Brisvane(b.image.get(), b.n, grid, kImageBlock);
        CUDA_CHECK(cudaDeviceSynchronize());
      });
  CUDA_CHECK_LAST("bright");
}

void bright_body(benchmark::State& state) {
  BrightImage b(side(state));
  uchar3* image = b.image.get();
  time_op_after(
      state, [&] { b.restore(); },
      [&] {
        body_loop(b.n, [=](int i) {
          const int blue = image[i].x;
          const int green = image[i].y;
          const int red = image[i].z;
          const int mean = (blue + green + red) / 3;
          if (mean > 250) {
            image[i].x = 255;
            image[i].y = 0;
            image[i].z = 0;
          }
        });
      });
}

void bright_native(benchmark::State& state) {
  BrightImage b(side(state));
  uchar3* image = b.image.get();
  time_op_after(
      state, [&] { b.restore(); },
      [&] {
        pool().run(b.n, [=](size_t begin, size_t end) {
          for (size_t i = begin; i < end; ++i) {
            uchar3& p = image[i];
            if ((p.x + p.y + p.z) / 3 > 250) p = {255, 0, 0};
          }
        });
      });
}

const Registration registration([] {
  add_image("bright/runtime", bright_runtime);
  add_image("bright/body", bright_body);
  add_image("bright/native", bright_native);
});

}  // namespace
