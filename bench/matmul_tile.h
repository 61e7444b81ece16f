// The tiled matrix multiply of a first course, which the benchmark runs through the runtime and
// on a fiber per thread.
#pragma once

#include <cuda_runtime.h>

constexpr unsigned kMatmulTile = 16;

// Element (row, col) of c = a x b, n x n row-major with n a multiple of the tile, computed by
// the thread at (tx, ty) of its block through shared tiles `as` and `bs`, with `sync` for its
// barrier: two a tile.
template <typename Sync>
__device__ inline void matmul_tiled(const float* a, const float* b, float* c, int n, unsigned tx,
                                    unsigned ty, unsigned bx, unsigned by, float (*as)[kMatmulTile],
                                    float (*bs)[kMatmulTile], Sync sync) {
  const unsigned row = by * kMatmulTile + ty;
  const unsigned col = bx * kMatmulTile + tx;
  float sum = 0.0f;
  for (unsigned t = 0; t < static_cast<unsigned>(n); t += kMatmulTile) {
    as[ty][tx] = a[row * n + t + tx];
    bs[ty][tx] = b[(t + ty) * n + col];
    sync();
    for (unsigned k = 0; k < kMatmulTile; ++k) sum += as[ty][k] * bs[k][tx];
    sync();
  }
  c[row * n + col] = sum;
}

// c = a x b through the runtime.
extern "C" void CUDA_matmul_tiled(const float* a, const float* b, float* c, int n);
