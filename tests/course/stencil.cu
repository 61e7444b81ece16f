// 1-D stencil: each block stages its elements and a halo of RADIUS on either side in dynamic
// shared memory, then every thread sums its 2 * RADIUS + 1 neighbours.
#include <cstdio>
#include <cstdlib>
#include <cuda_runtime.h>

#define RADIUS 3
#define BLOCK_SIZE 128

#define gpuErrchk(ans) { gpuAssert((ans), __FILE__, __LINE__); }
inline void gpuAssert(cudaError_t code, const char* file, int line) {
  if (code != cudaSuccess) {
    fprintf(stderr, "GPUassert: %s %s %d\n", cudaGetErrorString(code), file, line);
    exit(code);
  }
}

__global__ void stencil1d(const int* in, int* out, int n) {
  extern __shared__ int temp[];  // blockDim.x + 2 * RADIUS elements
  int gindex = blockIdx.x * blockDim.x + threadIdx.x;
  int lindex = threadIdx.x + RADIUS;

  temp[lindex] = gindex < n ? in[gindex] : 0;
  if (threadIdx.x < RADIUS) {
    int left = gindex - RADIUS;
    int right = gindex + blockDim.x;
    temp[lindex - RADIUS] = left >= 0 && left < n ? in[left] : 0;
    temp[lindex + blockDim.x] = right < n ? in[right] : 0;
  }
  __syncthreads();

  if (gindex < n) {
    int result = 0;
    for (int offset = -RADIUS; offset <= RADIUS; offset++) result += temp[lindex + offset];
    out[gindex] = result;
  }
}

int main(void) {
  const int n = 10007;
  int* in = (int*)malloc(n * sizeof(int));
  int* out = (int*)malloc(n * sizeof(int));
  for (int i = 0; i < n; i++) in[i] = (i * 37) % 101;

  int *d_in, *d_out;
  gpuErrchk(cudaMalloc((void**)&d_in, n * sizeof(int)));
  gpuErrchk(cudaMalloc((void**)&d_out, n * sizeof(int)));
  gpuErrchk(cudaMemcpy(d_in, in, n * sizeof(int), cudaMemcpyHostToDevice));

  const size_t shared = (BLOCK_SIZE + 2 * RADIUS) * sizeof(int);
  stencil1d<<<(n + BLOCK_SIZE - 1) / BLOCK_SIZE, BLOCK_SIZE, shared>>>(d_in, d_out, n);
  gpuErrchk(cudaPeekAtLastError());
  gpuErrchk(cudaDeviceSynchronize());
  gpuErrchk(cudaMemcpy(out, d_out, n * sizeof(int), cudaMemcpyDeviceToHost));

  int errors = 0;
  for (int i = 0; i < n; i++) {
    int expected = 0;
    for (int j = i - RADIUS; j <= i + RADIUS; j++) expected += j >= 0 && j < n ? in[j] : 0;
    if (out[i] != expected) errors++;
  }
  printf("stencil1d, radius %d, %d elements: %d errors\n", RADIUS, n, errors);
  cudaFree(d_in);
  cudaFree(d_out);
  free(in);
  free(out);
  return errors != 0;
}
