// y = a x + y on float4 vectors: one thread moves 16 bytes at a time.
#include <cuda_runtime.h>

#include <vector>

#include "check.h"

__global__ void saxpy4(float a, const float4* x, float4* y, int n4) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n4) {
    float4 p = x[i], q = y[i];
    y[i] = make_float4(a * p.x + q.x, a * p.y + q.y, a * p.z + q.z, a * p.w + q.w);
  }
}

int main() {
  const int n4 = 100003;
  const float a = 2.5f;
  std::vector<float4> x(n4), y(n4);
  for (int i = 0; i < n4; i++) {
    x[i] = make_float4(i * 0.5f, -i * 0.25f, 1.0f / (i + 1), i % 7);
    y[i] = make_float4(1.0f, 2.0f, 3.0f, -(float)i);
  }

  float4 *d_x, *d_y;
  CHECK(cudaMalloc(&d_x, n4 * sizeof(float4)));
  CHECK(cudaMalloc(&d_y, n4 * sizeof(float4)));
  CHECK(cudaMemcpy(d_x, x.data(), n4 * sizeof(float4), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_y, y.data(), n4 * sizeof(float4), cudaMemcpyHostToDevice));

  cudaLaunchConfig_t config = {};
  config.blockDim = dim3(256);
  config.gridDim = dim3((n4 + 255) / 256);
  CHECK(cudaLaunchKernelEx(&config, saxpy4, a, (const float4*)d_x, d_y, n4));
  CHECK(cudaGetLastError());

  std::vector<float4> result(n4);
  CHECK(cudaMemcpy(result.data(), d_y, n4 * sizeof(float4), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_x));
  CHECK(cudaFree(d_y));

  int wrong = 0;
  for (int i = 0; i < n4; i++) {
    // The same operations in the same order, each rounded once: the results are exact.
    float ex = a * x[i].x + y[i].x, ey = a * x[i].y + y[i].y;
    float ez = a * x[i].z + y[i].z, ew = a * x[i].w + y[i].w;
    if (result[i].x != ex || result[i].y != ey || result[i].z != ez || result[i].w != ew) wrong++;
  }
  printf("%d of %d float4 elements differ from the host\n", wrong, n4);
  return wrong == 0 ? 0 : 1;
}
