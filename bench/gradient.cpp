// The gradient (three kernels: Dx, Dy and MG) through the runtime, together and each on its own,
// their bodies as plain loops, the same arithmetic row by row, and the image library's Sobel
// passes.
#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench.h"
#include "launchers.h"

namespace {

using namespace bench;

// A square input and its three outputs, each of n = side * side elements. Members are initialised
// in declaration order, so `n` has to stay declared before the arrays sized by it. The product is
// an int, which holds for a side of up to 46340.
struct GradientImages {
  explicit GradientImages(int side)
      : width(side), n(side * side), src(synthetic_image(side, 3)), dx(n), dy(n), mg(n) {}
  int width;
  int n;
  DeviceArray<uchar3> src;
  DeviceArray<int3> dx, dy;
  DeviceArray<float> mg;
};

void gradient_runtime(benchmark::State& state) {
  GradientImages g(side(state));
  const dim3 grid = image_grid(g.n);
  time_op(state, [&] {
    CUDA_Dx(g.dx.get(), g.src.get(), g.n, g.width, grid, kImageBlock);
    CUDA_Dy(g.dy.get(), g.src.get(), g.n, g.width, grid, kImageBlock);
    // Reads the `dx` and `dy` that the two calls above write, so it has to come last.
    CUDA_MG(g.mg.get(), g.dx.get(), g.dy.get(), g.n, grid, kImageBlock);
    // A launch can return before its kernel has finished; without this wait inside the timed body,
    // part of the work could go unmeasured.
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  CUDA_CHECK_LAST("gradient");
}

// Each kernel of the gradient on its own, through the runtime and as a body loop; `dx` and
// `dy` are the parts of `gradient/runtime` and `gradient/body`.
int3 difference(const uchar3& pixel, const uchar3& before) {
  // Signed per channel, from -255 to 255: 10 after 200 gives -190.
  return {static_cast<int>(pixel.x) - static_cast<int>(before.x),
          static_cast<int>(pixel.y) - static_cast<int>(before.y),
          static_cast<int>(pixel.z) - static_cast<int>(before.z)};
}

// At most 3 * 255 * 255 = 195075, which fits an int and converts to float exactly.
int squared_length(const int3& d) { return d.x * d.x + d.y * d.y + d.z * d.z; }

void dx_body(const GradientImages& g) {
  int3* dst = g.dx.get();
  const uchar3* src = g.src.get();
  const int width = g.width;
  body_loop(g.n, [=](int i) {
    // The first column has no left neighbour. With a width of 4, pixel 4 gets zero rather than a
    // difference from pixel 3, the end of the row above, and pixel 5 gets src[5] - src[4].
    if (i % width == 0) {
      dst[i] = {0, 0, 0};
    } else {
      dst[i] = difference(src[i], src[i - 1]);
    }
  });
}

void dy_body(const GradientImages& g) {
  int3* dst = g.dy.get();
  const uchar3* src = g.src.get();
  const int width = g.width;
  body_loop(g.n, [=](int i) {
    // The first row has nothing above it, and i - width would be negative there.
    if (i < width) {
      dst[i] = {0, 0, 0};
    } else {
      dst[i] = difference(src[i], src[i - width]);
    }
  });
}

void mg_body(const GradientImages& g) {
  float* mg = g.mg.get();
  const int3* dx = g.dx.get();
  const int3* dy = g.dy.get();
  body_loop(g.n, [=](int i) {
    const float a = static_cast<float>(squared_length(dx[i]));
    const float b = static_cast<float>(squared_length(dy[i]));
    // Differences (3, 0, 0) and (0, 4, 0) give 9 + 16 and so a magnitude of 5.
    mg[i] = approx_sqrtf(a + b);
  });
}

// These wrappers give the three launchers one signature, which the template below takes as its
// argument.
void dx_runtime(const GradientImages& g, dim3 grid) {
  CUDA_Dx(g.dx.get(), g.src.get(), g.n, g.width, grid, kImageBlock);
}

void dy_runtime(const GradientImages& g, dim3 grid) {
  CUDA_Dy(g.dy.get(), g.src.get(), g.n, g.width, grid, kImageBlock);
}

void mg_runtime(const GradientImages& g, dim3 grid) {
  CUDA_MG(g.mg.get(), g.dx.get(), g.dy.get(), g.n, grid, kImageBlock);
}

// One kernel through the runtime, after the others have filled its inputs.
template <void (*Kernel)(const GradientImages&, dim3)>
void gradient_kernel_runtime(benchmark::State& state) {
  GradientImages g(side(state));
  const dim3 grid = image_grid(g.n);
  // Filled before the timing starts, so that only `Kernel` is measured. MG needs both arrays as
  // input; Dx and Dy overwrite their own.
  dx_body(g);
  dy_body(g);
  time_op(state, [&] {
    Kernel(g, grid);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  CUDA_CHECK_LAST("gradient kernel");
}

template <void (*Body)(const GradientImages&)>
void gradient_kernel_body(benchmark::State& state) {
  GradientImages g(side(state));
  dx_body(g);
  dy_body(g);
  time_op(state, [&] { Body(g); });
}

void gradient_body(benchmark::State& state) {
  GradientImages g(side(state));
  time_op(state, [&] {
    dx_body(g);
    dy_body(g);
    mg_body(g);
  });
}

// The differences go channel by channel over whole rows (the image is square: width rows).
void gradient_native(benchmark::State& state) {
  GradientImages g(side(state));
  // Channel values in a row: a width of 512 gives 1536. The flat indexing relies on uchar3 and
  // int3 having no padding.
  const size_t row = 3 * static_cast<size_t>(g.width);
  const auto* src = g.src.as<const unsigned char>();
  auto* dx = g.dx.as<int>();
  auto* dy = g.dy.as<int>();
  const int3* dx3 = g.dx.get();
  const int3* dy3 = g.dy.get();
  float* mg = g.mg.get();
  time_op(state, [&] {
    pool().run(g.width, [=](size_t begin, size_t end) {
      for (size_t y = begin; y < end; ++y) {
        const unsigned char* s = src + y * row;
        int* d = dx + y * row;
        d[0] = d[1] = d[2] = 0;
        // Three values back is the same channel of the pixel to the left; starting at 3 keeps the
        // read within the row.
        for (size_t k = 3; k < row; ++k) d[k] = static_cast<int>(s[k]) - static_cast<int>(s[k - 3]);
      }
    });
    pool().run(g.width, [=](size_t begin, size_t end) {
      for (size_t y = begin; y < end; ++y) {
        const unsigned char* s = src + y * row;
        int* d = dy + y * row;
        // Tested once per row, which leaves the inner loop without a branch.
        if (y == 0) {
          std::fill(d, d + row, 0);
          continue;
        }
        for (size_t k = 0; k < row; ++k) {
          d[k] = static_cast<int>(s[k]) - static_cast<int>(s[k - row]);
        }
      }
    });
    // Split by pixel, not by row; both difference arrays must be complete before it starts.
    pool().run(g.n, [=](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const int3 x = dx3[i];
        const int3 y = dy3[i];
        const float a = static_cast<float>(x.x * x.x + x.y * x.y + x.z * x.z);
        const float b = static_cast<float>(y.x * y.x + y.y * y.y + y.z * y.z);
        mg[i] = std::sqrt(a + b);
      }
    });
  });
}

// Central differences of each channel with no smoothing, and their per-channel length.
void gradient_opencv(benchmark::State& state) {
  GradientImages g(side(state));
  const cv::Mat src = as_mat(g.src, side(state));
  // Declared outside the timed body so that later passes reuse their storage.
  cv::Mat gx, gy, magnitude;
  time_op(state, [&] {
    // The float depth keeps negative differences. Neighbours of 10 and 30 give 20, a span of two
    // pixels where the kernels take one.
    cv::Sobel(src, gx, CV_32F, 1, 0, 1);
    cv::Sobel(src, gy, CV_32F, 0, 1, 1);
    cv::magnitude(gx, gy, magnitude);
  });
}

// Its constructor runs during static initialisation, so the benchmarks are added before main runs
// them.
const Registration registration([] {
  add_image("gradient/runtime", gradient_runtime);
  add_image("gradient/body", gradient_body);
  add_image("gradient/native", gradient_native);
  add_image("gradient/opencv", gradient_opencv);
  add_image("dx/runtime", gradient_kernel_runtime<dx_runtime>);
  add_image("dx/body", gradient_kernel_body<dx_body>);
  add_image("dy/runtime", gradient_kernel_runtime<dy_runtime>);
  add_image("dy/body", gradient_kernel_body<dy_body>);
  add_image("mg/runtime", gradient_kernel_runtime<mg_runtime>);
  add_image("mg/body", gradient_kernel_body<mg_body>);
});

}  // namespace
