// Tiled matrix multiplication: each block loads TILE x TILE tiles of A and B into shared memory.
#include <cstdio>
#include <cstdlib>
#include <cuda_runtime.h>

#define TILE 16

#define CHECK(call)                                                              \
  do {                                                                           \
    cudaError_t err = call;                                                      \
    if (err != cudaSuccess) {                                                    \
      fprintf(stderr, "CUDA error %s at %s:%d\n", cudaGetErrorString(err),       \
              __FILE__, __LINE__);                                               \
      exit(EXIT_FAILURE);                                                        \
    }                                                                            \
  } while (0)

__global__ void matMulTiled(const float* A, const float* B, float* C, int N) {
  __shared__ float As[TILE][TILE];
  __shared__ float Bs[TILE][TILE];
  int row = blockIdx.y * TILE + threadIdx.y;
  int col = blockIdx.x * TILE + threadIdx.x;
  float sum = 0.0f;
  for (int t = 0; t < (N + TILE - 1) / TILE; ++t) {
    int aCol = t * TILE + threadIdx.x;
    int bRow = t * TILE + threadIdx.y;
    As[threadIdx.y][threadIdx.x] = (row < N && aCol < N) ? A[row * N + aCol] : 0.0f;
    Bs[threadIdx.y][threadIdx.x] = (bRow < N && col < N) ? B[bRow * N + col] : 0.0f;
    __syncthreads();
    for (int k = 0; k < TILE; ++k) sum += As[threadIdx.y][k] * Bs[k][threadIdx.x];
    __syncthreads();
  }
  if (row < N && col < N) C[row * N + col] = sum;
}

int main() {
  const int N = 113;
  const size_t bytes = N * N * sizeof(float);
  float* A = (float*)malloc(bytes);
  float* B = (float*)malloc(bytes);
  float* C = (float*)malloc(bytes);
  for (int i = 0; i < N * N; ++i) {
    A[i] = (float)(i % 7 - 3);
    B[i] = (float)(i % 5 - 2);
  }
  float *dA, *dB, *dC;
  CHECK(cudaMalloc(&dA, bytes));
  CHECK(cudaMalloc(&dB, bytes));
  CHECK(cudaMalloc(&dC, bytes));
  CHECK(cudaMemcpy(dA, A, bytes, cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(dB, B, bytes, cudaMemcpyHostToDevice));

  dim3 threads(TILE, TILE);
  dim3 blocks((N + TILE - 1) / TILE, (N + TILE - 1) / TILE);
  matMulTiled<<<blocks, threads>>>(dA, dB, dC, N);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  CHECK(cudaMemcpy(C, dC, bytes, cudaMemcpyDeviceToHost));

  int wrong = 0;
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) {
      float ref = 0.0f;
      for (int k = 0; k < N; ++k) ref += A[r * N + k] * B[k * N + c];
      if (C[r * N + c] != ref) ++wrong;
    }
  }
  printf("matMulTiled %dx%d: %d wrong\n", N, N, wrong);
  cudaFree(dA);
  cudaFree(dB);
  cudaFree(dC);
  free(A);
  free(B);
  free(C);
  return wrong == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
