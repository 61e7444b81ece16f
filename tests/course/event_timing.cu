// The timing exercise of a first course: a kernel on a stream of its own, timed with two events,
// its result checked on the host.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#define CHECK(call)                                                                 \
  do {                                                                              \
    const cudaError_t status = (call);                                              \
    if (status != cudaSuccess) {                                                    \
      std::fprintf(stderr, "%s failed: %s (%s)\n", #call, cudaGetErrorName(status), \
                   cudaGetErrorString(status));                                     \
      std::exit(1);                                                                 \
    }                                                                               \
  } while (0)

// Each element goes through `rounds` steps of a polynomial, so that the kernel takes a while.
__global__ void iterate(float* x, int n, int rounds) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float v = x[i];
  for (int k = 0; k < rounds; ++k) v = v * 0.5f + 1.0f;
  x[i] = v;
}

int main() {
  const int n = 1 << 20;
  const int rounds = 200;
  std::vector<float> host(n, 0.0f);
  float* x = nullptr;
  CHECK(cudaMalloc(&x, n * sizeof(float)));
  CHECK(cudaMemcpy(x, host.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  cudaStream_t stream;
  cudaEvent_t start;
  cudaEvent_t stop;
  CHECK(cudaStreamCreate(&stream));
  CHECK(cudaEventCreate(&start));
  CHECK(cudaEventCreate(&stop));

  cudaLaunchConfig_t config = {};
  config.gridDim = dim3((n + 255) / 256);
  config.blockDim = dim3(256);
  config.stream = stream;
  CHECK(cudaEventRecord(start, stream));
  CHECK(cudaLaunchKernelEx(&config, iterate, x, n, rounds));
  CHECK(cudaGetLastError());
  CHECK(cudaEventRecord(stop, stream));
  CHECK(cudaEventSynchronize(stop));
  float ms = 0;
  CHECK(cudaEventElapsedTime(&ms, start, stop));
  std::printf("Kernel time: %.3f ms for %d elements\n", ms, n);

  CHECK(cudaMemcpy(host.data(), x, n * sizeof(float), cudaMemcpyDeviceToHost));
  // The steps converge on 2, which float reaches exactly well before 200 of them.
  int wrong = 0;
  for (float v : host) wrong += v != 2.0f;
  std::printf("%s\n", wrong == 0 ? "Result correct" : "Result WRONG");

  CHECK(cudaEventDestroy(start));
  CHECK(cudaEventDestroy(stop));
  CHECK(cudaStreamDestroy(stream));
  CHECK(cudaFree(x));
  CHECK(cudaDeviceReset());
  return wrong == 0 ? 0 : 1;
}
