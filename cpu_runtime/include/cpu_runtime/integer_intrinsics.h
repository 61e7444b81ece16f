// The integer intrinsics of device code: bit counts, reversal and permutation, the high halves
// of products, 24-bit products, sums of absolute differences, halving additions and funnel
// shifts, exact as the GPU defines them. Included by <cuda_runtime.h>; not meant to be included
// on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/integer_intrinsics.h is a part of <cuda_runtime.h>: include that instead"
#endif

#include <cstdint>

__device__ inline int __popc(unsigned x) { return __builtin_popcount(x); }
__device__ inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
// Leading zeros; the processor's count of zero is undefined, the GPU's is the width.
__device__ inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
__device__ inline int __clzll(long long x) {
  return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
// The position of the least significant set bit, counting from 1; 0 for 0.
__device__ inline int __ffs(int x) { return __builtin_ffs(x); }
__device__ inline int __ffsll(long long x) { return __builtin_ffsll(x); }

__device__ inline unsigned __brev(unsigned x) {
  x = (x >> 1 & 0x55555555u) | (x & 0x55555555u) << 1;
  x = (x >> 2 & 0x33333333u) | (x & 0x33333333u) << 2;
  x = (x >> 4 & 0x0F0F0F0Fu) | (x & 0x0F0F0F0Fu) << 4;
  return __builtin_bswap32(x);
}
__device__ inline unsigned long long __brevll(unsigned long long x) {
  return static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32 |
         __brev(static_cast<unsigned>(x >> 32));
}
// Byte k of the result is byte (s >> 4k) & 7 of the eight bytes y:x (x the low four).
__device__ inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
  const uint64_t bytes = static_cast<uint64_t>(y) << 32 | x;
  unsigned result = 0;
  for (unsigned k = 0; k < 4; ++k) {
    result |= static_cast<unsigned>(bytes >> (8 * (s >> (4 * k) & 7)) & 0xFF) << (8 * k);
  }
  return result;
}

// The low 32 bits of the product of the operands' low 24 bits (sign-extended for __mul24).
__device__ inline int __mul24(int x, int y) {
  const int64_t a = static_cast<int32_t>(static_cast<uint32_t>(x) << 8) >> 8;
  const int64_t b = static_cast<int32_t>(static_cast<uint32_t>(y) << 8) >> 8;
  return static_cast<int>(static_cast<uint32_t>(a * b));
}
__device__ inline unsigned __umul24(unsigned x, unsigned y) {
  return (x & 0xFFFFFFu) * (y & 0xFFFFFFu);
}
// The high halves of the full products.
__device__ inline int __mulhi(int x, int y) {
  return static_cast<int>(static_cast<int64_t>(x) * y >> 32);
}
__device__ inline unsigned __umulhi(unsigned x, unsigned y) {
  return static_cast<unsigned>(static_cast<uint64_t>(x) * y >> 32);
}
__device__ inline long long __mul64hi(long long x, long long y) {
  return static_cast<long long>(static_cast<__int128>(x) * y >> 64);
}
__device__ inline unsigned long long __umul64hi(unsigned long long x, unsigned long long y) {
  return static_cast<unsigned long long>(static_cast<unsigned __int128>(x) * y >> 64);
}

// |x - y| + z, the difference taken exactly; the sum wraps modulo 2^32.
__device__ inline unsigned __sad(int x, int y, unsigned z) {
  const int64_t d = static_cast<int64_t>(x) - y;
  return static_cast<unsigned>(d < 0 ? -d : d) + z;
}
__device__ inline unsigned __usad(unsigned x, unsigned y, unsigned z) {
  return (x > y ? x - y : y - x) + z;
}

// (x + y) >> 1 and (x + y + 1) >> 1 without overflow.
__device__ inline int __hadd(int x, int y) {
  return static_cast<int>((static_cast<int64_t>(x) + y) >> 1);
}
__device__ inline int __rhadd(int x, int y) {
  return static_cast<int>((static_cast<int64_t>(x) + y + 1) >> 1);
}
__device__ inline unsigned __uhadd(unsigned x, unsigned y) {
  return static_cast<unsigned>((static_cast<uint64_t>(x) + y) >> 1);
}
__device__ inline unsigned __urhadd(unsigned x, unsigned y) {
  return static_cast<unsigned>((static_cast<uint64_t>(x) + y + 1) >> 1);
}

// The 64 bits hi:lo shifted by `shift` and the half that the shift moves into taken: by
// shift mod 32 (the plain forms) or by min(shift, 32) (the clamped ones, _lc and _rc).
__device__ inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned shift) {
  return static_cast<unsigned>((static_cast<uint64_t>(hi) << 32 | lo) << (shift & 31) >> 32);
}
__device__ inline unsigned __funnelshift_lc(unsigned lo, unsigned hi, unsigned shift) {
  return static_cast<unsigned>(
      (static_cast<uint64_t>(hi) << 32 | lo) << (shift < 32 ? shift : 32) >> 32);
}
__device__ inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned shift) {
  return static_cast<unsigned>((static_cast<uint64_t>(hi) << 32 | lo) >> (shift & 31));
}
__device__ inline unsigned __funnelshift_rc(unsigned lo, unsigned hi, unsigned shift) {
  return static_cast<unsigned>((static_cast<uint64_t>(hi) << 32 | lo) >> (shift < 32 ? shift : 32));
}
