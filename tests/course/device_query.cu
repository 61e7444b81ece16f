// The device query that opens a first course: every device's properties, then a launch at the
// block-size limit and one past it. Written as a course writes it, for any CUDA 13 toolkit.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>

#define CHECK(call)                                                                 \
  do {                                                                              \
    const cudaError_t status = (call);                                              \
    if (status != cudaSuccess) {                                                    \
      std::fprintf(stderr, "%s failed: %s (%s)\n", #call, cudaGetErrorName(status), \
                   cudaGetErrorString(status));                                     \
      std::exit(1);                                                                 \
    }                                                                               \
  } while (0)

__global__ void count_threads(unsigned* count) { atomicAdd(count, 1u); }

// Launches one block of `threads` threads; prints the status and how many threads ran.
void launch_block(int threads) {
  unsigned* count = nullptr;
  const unsigned zero = 0;
  CHECK(cudaMalloc(&count, sizeof(unsigned)));
  CHECK(cudaMemcpy(count, &zero, sizeof zero, cudaMemcpyHostToDevice));
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(1);
  config.blockDim = dim3(threads);
  const cudaError_t launched = cudaLaunchKernelEx(&config, count_threads, count);
  const cudaError_t last = cudaGetLastError();
  unsigned ran = 0;
  CHECK(cudaMemcpy(&ran, count, sizeof ran, cudaMemcpyDeviceToHost));
  std::printf("Block of %d threads: %s, %u threads ran\n", threads,
              cudaGetErrorName(launched != cudaSuccess ? launched : last), ran);
  CHECK(cudaFree(count));
}

int main() {
  int driver = 0;
  int runtime = 0;
  CHECK(cudaDriverGetVersion(&driver));
  CHECK(cudaRuntimeGetVersion(&runtime));
  int count = 0;
  CHECK(cudaGetDeviceCount(&count));
  std::printf("Driver version %d.%d, runtime version %d.%d, %d device(s)\n", driver / 1000,
              driver % 1000 / 10, runtime / 1000, runtime % 1000 / 10, count);
  for (int device = 0; device < count; ++device) {
    cudaDeviceProp p;
    CHECK(cudaGetDeviceProperties(&p, device));
    int clock_khz = 0;
    CHECK(cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, device));
    std::printf("Device %d: %s\n", device, p.name);
    std::printf("  Compute capability:           %d.%d\n", p.major, p.minor);
    std::printf("  Global memory:                %zu MiB\n", p.totalGlobalMem >> 20);
    std::printf("  Multiprocessors:              %d\n", p.multiProcessorCount);
    std::printf("  Clock rate:                   %d MHz\n", clock_khz / 1000);
    std::printf("  L2 cache:                     %d KiB\n", p.l2CacheSize >> 10);
    std::printf("  Shared memory per block:      %zu bytes\n", p.sharedMemPerBlock);
    std::printf("  Shared memory per SM:         %zu bytes\n", p.sharedMemPerMultiprocessor);
    std::printf("  Constant memory:              %zu bytes\n", p.totalConstMem);
    std::printf("  Registers per block:          %d\n", p.regsPerBlock);
    std::printf("  Warp size:                    %d\n", p.warpSize);
    std::printf("  Max threads per block:        %d\n", p.maxThreadsPerBlock);
    std::printf("  Max threads per SM:           %d\n", p.maxThreadsPerMultiProcessor);
    std::printf("  Max block dimensions:         %d x %d x %d\n", p.maxThreadsDim[0],
                p.maxThreadsDim[1], p.maxThreadsDim[2]);
    std::printf("  Max grid dimensions:          %d x %d x %d\n", p.maxGridSize[0],
                p.maxGridSize[1], p.maxGridSize[2]);
    std::printf("  Concurrent kernels:           %s\n", p.concurrentKernels ? "yes" : "no");
    std::printf("  Copy engines:                 %d\n", p.asyncEngineCount);
    std::printf("  Unified addressing:           %s\n", p.unifiedAddressing ? "yes" : "no");
    std::printf("  Managed memory:               %s\n", p.managedMemory ? "yes" : "no");
    std::printf("  Integrated:                   %s\n", p.integrated ? "yes" : "no");
    size_t free = 0;
    size_t total = 0;
    CHECK(cudaSetDevice(device));
    CHECK(cudaMemGetInfo(&free, &total));
    std::printf("  Free memory:                  %zu of %zu MiB\n", free >> 20, total >> 20);
    launch_block(p.maxThreadsPerBlock);
    launch_block(p.maxThreadsPerBlock + 1);
  }
  CHECK(cudaDeviceReset());
  return 0;
}
