// Makes a fixed sequence of runtime calls and prints each status, so that tests can see what
// the runtime's settings do to a whole process. One line a call: "<call> <status>". With
// free_at_exit, and with peek_first, whose first call is cudaPeekAtLastError, a global object's
// destructor, armed before the first call, calls cudaFree as the process exits. With main_first
// it says "main" first: the __device__ variable below registers itself before main, which must
// not read the settings (a malformed one would end the process before main).
#include <cuda_runtime.h>

#include <cstdio>
#include <cstring>

#include "gpu_conventions.h"

__global__ void add_one(int* values, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  values[i] += 1;
}

__device__ int launches_seen;
CPU_RUNTIME_SYMBOL(launches_seen)

static void report(const char* call, cudaError_t status) { std::printf("%s %d\n", call, status); }

static struct FreeAtExit {
  bool armed = false;
  ~FreeAtExit() {
    if (armed) report("cudaFree at exit", cudaFree(nullptr));
  }
} free_at_exit;

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  const bool peek_first = std::strcmp(mode, "peek_first") == 0;
  free_at_exit.armed = peek_first || std::strcmp(mode, "free_at_exit") == 0;
  if (std::strcmp(mode, "main_first") == 0) std::printf("main\n");
  if (peek_first) report("cudaPeekAtLastError", cudaPeekAtLastError());
  const int n = 1000;
  int host[n] = {};
  int* a = nullptr;
  int* b = nullptr;
  report("cudaSetDevice", cudaSetDevice(0));
  report("cudaMalloc", cudaMalloc(&a, sizeof host));
  report("cudaMalloc", cudaMalloc(&b, sizeof host));
  report("cudaMemcpy", cudaMemcpy(a, host, sizeof host, cudaMemcpyHostToDevice));
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(n, 256)), dim3(256));
  // After each copy back: how many launches reached the first and the last element.
  const auto copy_back = [&] {
    report("cudaMemcpy", cudaMemcpy(host, a, sizeof host, cudaMemcpyDeviceToHost));
    std::printf("ran %d %d\n", host[0], host[n - 1]);
  };
  report("launch", cudaLaunchKernelEx(&config, add_one, a, n));
  report("cudaGetLastError", cudaGetLastError());
  copy_back();
  report("launch", cudaLaunchKernelEx(&config, add_one, a, n));
  copy_back();
  report("cudaGetLastError", cudaGetLastError());
  report("cudaFree", cudaFree(a));
  report("cudaFree", cudaFree(b));
  report("cudaDeviceSynchronize", cudaDeviceSynchronize());
  report("cudaGetLastError", cudaGetLastError());
  return 0;
}
