// One of two kernel sources that share the helpers of shared_helper.h.
#include <cuda_runtime.h>

#include "gpu_conventions.h"
#include "shared_helper.h"

__global__ void visit_second(Visit* visits, int N) { record_visits(visits, N); }

extern "C" void CUDA_visit_second(Visit* visits, int N, dim3 grid, dim3 block) {
  const cudaLaunchConfig_t config = default_launch(grid, block);
  cudaLaunchKernelEx(&config, visit_second, visits, N);
}
