// A first Thrust program of a course: a host vector copied to the device, a kernel of one's own
// on the device vector's memory, then Thrust's sort, reduction and scan, and the result copied
// back with cudaMemcpy.
#include <cuda_runtime.h>
#include <thrust/device_vector.h>
#include <thrust/execution_policy.h>
#include <thrust/host_vector.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sort.h>

#include <cstdio>

#include "gpu_conventions.h"

__global__ void square(int* values, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) values[i] *= values[i];
}

void print(const char* label, const int* values, int n) {
  std::printf("%s:", label);
  for (int i = 0; i < n; ++i) std::printf(" %d", values[i]);
  std::printf("\n");
}

int main() {
  const int n = 10;
  thrust::host_vector<int> host(n);
  for (int i = 0; i < n; ++i) host[i] = i * 7 % n - 5;
  print("input", host.data(), n);

  thrust::device_vector<int> values = host;
  const cudaLaunchConfig_t config = default_launch(1, 32);
  CUDA_CHECK(cudaLaunchKernelEx(&config, square, thrust::raw_pointer_cast(values.data()), n));
  CUDA_CHECK(cudaDeviceSynchronize());

  thrust::sort(thrust::device, values.begin(), values.end());
  const int sum = thrust::reduce(values.begin(), values.end());
  thrust::inclusive_scan(values.begin(), values.end(), values.begin());

  int running[n];
  CUDA_CHECK(cudaMemcpy(running, thrust::raw_pointer_cast(values.data()), sizeof running,
                        cudaMemcpyDeviceToHost));
  std::printf("sum of squares: %d\n", sum);
  print("running sums of the sorted squares", running, n);
  return 0;
}
