// European call and put prices by the Black-Scholes formula, in single precision on the device
// and in double on the host.
#include <cuda_runtime.h>

#include <cmath>
#include <vector>

#include "check.h"

__global__ void black_scholes(const float* spot, const float* strike, const float* years,
                              float* call, float* put, float rate, float volatility, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float s = spot[i], k = strike[i], t = years[i];
  float root_t = sqrtf(t);
  float d1 = (logf(s / k) + (rate + 0.5f * volatility * volatility) * t) / (volatility * root_t);
  float d2 = d1 - volatility * root_t;
  float discount = expf(-rate * t);
  call[i] = s * normcdff(d1) - k * discount * normcdff(d2);
  put[i] = k * discount * normcdff(-d2) - s * normcdff(-d1);
}

int main() {
  const int n = 4000;
  const float rate = 0.02f, volatility = 0.3f;
  std::vector<float> spot(n), strike(n), years(n);
  for (int i = 0; i < n; i++) {
    spot[i] = 5.0f + (i % 97) * 0.5f;
    strike[i] = 10.0f + (i % 61) * 0.75f;
    years[i] = 0.25f + (i % 13) * 0.5f;
  }

  float *d_spot, *d_strike, *d_years, *d_call, *d_put;
  CHECK(cudaMalloc(&d_spot, n * sizeof(float)));
  CHECK(cudaMalloc(&d_strike, n * sizeof(float)));
  CHECK(cudaMalloc(&d_years, n * sizeof(float)));
  CHECK(cudaMalloc(&d_call, n * sizeof(float)));
  CHECK(cudaMalloc(&d_put, n * sizeof(float)));
  CHECK(cudaMemcpy(d_spot, spot.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_strike, strike.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(d_years, years.data(), n * sizeof(float), cudaMemcpyHostToDevice));

  cudaLaunchConfig_t config = {};
  config.blockDim = dim3(128);
  config.gridDim = dim3((n + 127) / 128);
  CHECK(cudaLaunchKernelEx(&config, black_scholes, (const float*)d_spot, (const float*)d_strike,
                           (const float*)d_years, d_call, d_put, rate, volatility, n));
  CHECK(cudaGetLastError());

  std::vector<float> call(n), put(n);
  CHECK(cudaMemcpy(call.data(), d_call, n * sizeof(float), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpy(put.data(), d_put, n * sizeof(float), cudaMemcpyDeviceToHost));
  CHECK(cudaFree(d_spot));
  CHECK(cudaFree(d_strike));
  CHECK(cudaFree(d_years));
  CHECK(cudaFree(d_call));
  CHECK(cudaFree(d_put));

  // Single precision against double: the formula loses some digits to cancellation, so the
  // bound is relative to the spot price, the size of the terms that cancel.
  double worst = 0;
  for (int i = 0; i < n; i++) {
    double s = spot[i], k = strike[i], t = years[i], r = rate, v = volatility;
    double d1 = (log(s / k) + (r + 0.5 * v * v) * t) / (v * sqrt(t)), d2 = d1 - v * sqrt(t);
    double cdf1 = 0.5 * erfc(-d1 / sqrt(2.0)), cdf2 = 0.5 * erfc(-d2 / sqrt(2.0));
    double c = s * cdf1 - k * exp(-r * t) * cdf2;
    double p = k * exp(-r * t) * (1 - cdf2) - s * (1 - cdf1);
    worst = fmax(worst, fmax(fabs(call[i] - c), fabs(put[i] - p)) / s);
  }
  printf("largest difference from the host: %.3g of the spot price\n", worst);
  return worst < 1e-5 ? 0 : 1;
}
