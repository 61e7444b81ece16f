// The blend (Tavrel's kernel) through the runtime, its body as a plain loop, the same arithmetic
// on bytes, the image library's blend, the kernel with a signed conversion in place of the GPU's
// rule, and one pass of the blending program's display loop.
#include <chrono>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

#include "bench.h"
#include "launchers.h"

namespace {

using namespace bench;

// Tavrel's slider starts at 50.
constexpr float kAlpha = 0.5f;
// The blending program's key wait between two passes of its loop.
constexpr auto kKeyWait = std::chrono::milliseconds(2);

void blend_runtime(benchmark::State& state) {
  BlendImages im(side(state));
  const dim3 grid = image_grid(im.n);
  time_op(state, [&] {
    CUDA_Compose_Images(im.out.get(), im.first.get(), im.second.get(), kAlpha, im.n, grid,
                        kImageBlock);
    CUDA_CHECK(cudaDeviceSynchronize());
  });
  CUDA_CHECK_LAST("blend");
}

// One pass of the blending program's display loop: the launch and the copy back that waits for
// it, after the loop's 2 ms key wait (untimed), during which the workers may go idle.
void blend_pass(benchmark::State& state) {
  BlendImages im(side(state));
  const dim3 grid = image_grid(im.n);
  std::vector<uchar3> host(im.n);
  time_op_after(
      state, [] { std::this_thread::sleep_for(kKeyWait); },
      [&] {
        CUDA_Compose_Images(im.out.get(), im.first.get(), im.second.get(), kAlpha, im.n, grid,
                            kImageBlock);
        CUDA_CHECK(cudaMemcpy(host.data(), im.out.get(), im.out.bytes(), cudaMemcpyDeviceToHost));
      });
}

void blend_native(benchmark::State& state) {
  BlendImages im(side(state));
  const auto* first = im.first.as<const unsigned char>();
  const auto* second = im.second.as<const unsigned char>();
  auto* out = im.out.as<unsigned char>();
  time_op(state, [&] {
    pool().run(im.out.bytes(), [=](size_t begin, size_t end) {
      const float w = 1.0f - kAlpha;
      for (size_t k = begin; k < end; ++k) {
        const float t = static_cast<float>(second[k]) * w;
        const float s = static_cast<float>(first[k]) * kAlpha + t;
        out[k] = static_cast<unsigned char>(gpu_float_to_uint(s));
      }
    });
  });
}

// One pixel of the blend as Tavrel.cu computes it, with the conversion of each channel's sum
// as a parameter.
template <unsigned (*Convert)(float)>
__device__ __forceinline__ void blend_pixel(uchar3* composed, const uchar3* image1,
                                            const uchar3* image2, float alpha, int i) {
  const float w = 1.0f - alpha;
  const auto channel = [&](unsigned char first, unsigned char second) {
    const float t = static_cast<float>(second) * w;
    const float s = static_cast<float>(first) * alpha + t;
    return static_cast<unsigned char>(Convert(s));
  };
  composed[i].x = channel(image1[i].x, image2[i].x);
  composed[i].y = channel(image1[i].y, image2[i].y);
  composed[i].z = channel(image1[i].z, image2[i].z);
}

void blend_body(benchmark::State& state) {
  BlendImages im(side(state));
  uchar3* composed = im.out.get();
  const uchar3* image1 = im.first.get();
  const uchar3* image2 = im.second.get();
  time_op(state, [&] {
    body_loop(im.n,
              [=](int i) { blend_pixel<gpu_float_to_uint>(composed, image1, image2, kAlpha, i); });
  });
}

// The C++ signed conversion, exact for the sums of weights in [0, 1] (below 2^31) and nowhere
// else the GPU's.
__device__ __forceinline__ unsigned signed_conversion(float x) {
  return static_cast<unsigned>(static_cast<int>(x));
}

// The blend's kernel with the signed conversion in place of the GPU's rule, through the runtime:
// what the exact conversion costs at the level the runtime runs at.
__global__ void blend_signed_kernel(uchar3* composed, const uchar3* image1, const uchar3* image2,
                                    float alpha, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  blend_pixel<signed_conversion>(composed, image1, image2, alpha, static_cast<int>(i));
}

void blend_signed(benchmark::State& state) {
  BlendImages im(side(state));
  const cudaLaunchConfig_t config = default_launch(image_grid(im.n), kImageBlock);
  time_op(state, [&] {
    CUDA_CHECK(cudaLaunchKernelEx(&config, blend_signed_kernel, im.out.get(), im.first.get(),
                                  im.second.get(), kAlpha, im.n));
    CUDA_CHECK(cudaDeviceSynchronize());
  });
}

void blend_opencv(benchmark::State& state) {
  BlendImages im(side(state));
  const cv::Mat first = as_mat(im.first, side(state));
  const cv::Mat second = as_mat(im.second, side(state));
  cv::Mat out = as_mat(im.out, side(state));
  time_op(state, [&] { cv::addWeighted(first, kAlpha, second, 1.0f - kAlpha, 0.0, out); });
}

const Registration registration([] {
  add_image("blend/runtime", blend_runtime);
  add_checked("blend/checked", blend_runtime)->Arg(512)->Arg(4096);
  add_image("blend/body", blend_body);
  add_image("blend/native", blend_native);
  add_image("blend/opencv", blend_opencv);
  add_image("blend/signed", blend_signed);
  add("pass/runtime", blend_pass)->Arg(512)->Iterations(500);
});

}  // namespace
