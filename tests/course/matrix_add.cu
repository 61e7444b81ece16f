// Matrix addition with a 2-D grid of 2-D blocks.
#include <cstdio>
#include <cstdlib>
#include <cuda_runtime.h>

#define CHECK(call)                                                                \
  {                                                                                \
    const cudaError_t error = call;                                                \
    if (error != cudaSuccess) {                                                    \
      printf("Error: %s:%d, code %d, reason: %s\n", __FILE__, __LINE__, error,      \
             cudaGetErrorString(error));                                           \
      exit(1);                                                                     \
    }                                                                              \
  }

__global__ void matrixAdd(const int* A, const int* B, int* C, int width, int height) {
  int col = blockIdx.x * blockDim.x + threadIdx.x;
  int row = blockIdx.y * blockDim.y + threadIdx.y;
  if (col < width && row < height) {
    int idx = row * width + col;
    C[idx] = A[idx] + B[idx];
  }
}

int main() {
  const int width = 1000, height = 777;
  const int count = width * height;
  const size_t bytes = count * sizeof(int);
  int* A = (int*)malloc(bytes);
  int* B = (int*)malloc(bytes);
  int* C = (int*)malloc(bytes);
  for (int i = 0; i < count; i++) {
    A[i] = i % 1021;
    B[i] = 3 * (i % 17) - 20;
  }
  int *dA, *dB, *dC;
  CHECK(cudaMalloc((void**)&dA, bytes));
  CHECK(cudaMalloc((void**)&dB, bytes));
  CHECK(cudaMalloc((void**)&dC, bytes));
  CHECK(cudaMemcpy(dA, A, bytes, cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(dB, B, bytes, cudaMemcpyHostToDevice));

  dim3 block(16, 16);
  dim3 grid((width + block.x - 1) / block.x, (height + block.y - 1) / block.y);
  matrixAdd<<<grid, block>>>(dA, dB, dC, width, height);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(C, dC, bytes, cudaMemcpyDeviceToHost));

  bool ok = true;
  for (int row = 0; row < height && ok; row++) {
    for (int col = 0; col < width; col++) {
      if (C[row * width + col] != A[row * width + col] + B[row * width + col]) {
        printf("mismatch at (%d, %d)\n", row, col);
        ok = false;
        break;
      }
    }
  }
  printf("matrixAdd %dx%d, grid (%d, %d), block (%d, %d): %s\n", width, height, grid.x, grid.y,
         block.x, block.y, ok ? "Test PASSED" : "Test FAILED");
  cudaFree(dA);
  cudaFree(dB);
  cudaFree(dC);
  free(A);
  free(B);
  free(C);
  return ok ? 0 : 1;
}
