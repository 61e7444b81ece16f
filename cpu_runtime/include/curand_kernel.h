// cuRAND's device API on the CPU: the XORWOW and Philox4x32-10 generators, their seeding and
// skip-ahead rules, and the uniform and normal distributions, giving the GPU library's sequences
// (the runtime guide says how they were established and where the normals' last bits differ).
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

// Marsaglia's xorwow: a 160-bit xorshift register v and a Weyl counter d.
struct curandStateXORWOW {
  unsigned int d, v[5];
  int boxmuller_flag;
  int boxmuller_flag_double;
  float boxmuller_extra;
  double boxmuller_extra_double;
};
typedef struct curandStateXORWOW curandStateXORWOW_t;
typedef struct curandStateXORWOW curandState_t;
typedef struct curandStateXORWOW curandState;

// Random123's Philox4x32-10: the 128-bit counter ctr, whose block of four outputs is `output`, of
// which STATE is the next to return; the position in the sequence is 4 * ctr + STATE.
struct curandStatePhilox4_32_10 {
  uint4 ctr;
  uint4 output;
  uint2 key;
  unsigned int STATE;
  int boxmuller_flag;
  int boxmuller_flag_double;
  float boxmuller_extra;
  double boxmuller_extra_double;
};
typedef struct curandStatePhilox4_32_10 curandStatePhilox4_32_10_t;

namespace cpu_runtime::rng {

// One step of xorwow's register, without the counter.
inline void xorwow_step(unsigned int v[5]) {
  const unsigned int t = v[0] ^ (v[0] >> 2);
  v[0] = v[1];
  v[1] = v[2];
  v[2] = v[3];
  v[3] = v[4];
  v[4] = (v[4] ^ (v[4] << 4)) ^ (t ^ (t << 1));
}

// The register n steps on (subsequences false) or n subsequences of 2^67 steps on (true), by
// precomputed powers of the step's 160 x 160 bit matrix (src/curand_jumps.cpp).
void xorwow_jump(unsigned int v[5], unsigned long long n, bool subsequences);

// The Weyl counter's increment.
constexpr unsigned int kXorwowWeyl = 362437;

// Philox4x32-10's multipliers and key increments (the golden ratio's and sqrt(3) - 1's bits).
constexpr unsigned int kPhiloxM0 = 0xD2511F53, kPhiloxM1 = 0xCD9E8D57;
constexpr unsigned int kPhiloxW0 = 0x9E3779B9, kPhiloxW1 = 0xBB67AE85;

inline uint4 philox_round(uint4 c, uint2 k) {
  const uint64_t p0 = uint64_t{kPhiloxM0} * c.x;
  const uint64_t p1 = uint64_t{kPhiloxM1} * c.z;
  return {static_cast<unsigned int>(p1 >> 32) ^ c.y ^ k.x, static_cast<unsigned int>(p1),
          static_cast<unsigned int>(p0 >> 32) ^ c.w ^ k.y, static_cast<unsigned int>(p0)};
}

inline uint4 philox4x32_10(uint4 c, uint2 k) {
  for (int round = 0; round < 9; ++round) {
    c = philox_round(c, k);
    k.x += kPhiloxW0;
    k.y += kPhiloxW1;
  }
  return philox_round(c, k);
}

// Adds n to the counter's two low words (high false) or its two high words (true), carrying.
inline void philox_advance(uint4& c, unsigned long long n, bool high) {
  unsigned int* words[4] = {&c.x, &c.y, &c.z, &c.w};
  unsigned long long carry = n;
  for (int i = high ? 2 : 0; i < 4 && carry != 0; ++i) {
    const unsigned long long sum = *words[i] + (carry & 0xFFFFFFFFu);
    *words[i] = static_cast<unsigned int>(sum);
    carry = (carry >> 32) + (sum >> 32);
  }
}

// Two 32-bit draws as one 53-bit integer.
inline unsigned long long bits53(unsigned int low, unsigned int high) {
  return static_cast<unsigned long long>(low) ^ (static_cast<unsigned long long>(high) << 21);
}

// A draw over 2^32 plus half of 2^-32, in (0, 1] (the product is exact, so the sum rounds once);
// and 53 bits over 2^53 plus half of 2^-53.
inline float uniform_float(unsigned int x) { return static_cast<float>(x) * 0x1p-32f + 0x1p-33f; }
inline double uniform_53(unsigned long long z) {
  return static_cast<double>(z) * 0x1p-53 + 0x1p-54;
}

// Box and Muller's transform of two draws into two standard normals. The angle's scale is 2 pi
// over 2^32 as the GPU library rounds it, in float.
inline float2 box_muller(unsigned int x, unsigned int y) {
  constexpr float kAngle = 0x1p-32f * 6.2831855f;
  const float u = uniform_float(x);
  const float v = static_cast<float>(y) * kAngle + kAngle / 2;
  const float s = std::sqrt(-2.0f * std::log(u));
  return {std::sin(v) * s, std::cos(v) * s};
}

inline double2 box_muller_double(unsigned int x0, unsigned int x1, unsigned int y0,
                                 unsigned int y1) {
  const double u = uniform_53(bits53(x0, x1));
  // In (0, 2): the angle in units of pi.
  const double v = static_cast<double>(bits53(y0, y1)) * 0x1p-52 + 0x1p-53;
  const double s = std::sqrt(-2.0 * std::log(u));
  return {std::sin(v * 3.1415926535897932) * s, std::cos(v * 3.1415926535897932) * s};
}

// Normals come in pairs: the second of a pair waits in the state for the next call.
constexpr int kExtraNormal = 1, kExtraLogNormal = 2;

template <typename State>
float next_of_pair(State* s, int kind, float mean, float stddev) {
  const auto finish = [&](float z) {
    return kind == kExtraLogNormal ? std::exp(mean + stddev * z) : z;
  };
  if (s->boxmuller_flag == kind) {
    s->boxmuller_flag = 0;
    return s->boxmuller_extra;
  }
  const unsigned int x = curand(s);
  const unsigned int y = curand(s);
  const float2 z = box_muller(x, y);
  s->boxmuller_extra = finish(z.y);
  s->boxmuller_flag = kind;
  return finish(z.x);
}

}  // namespace cpu_runtime::rng

// XORWOW.

__host__ __device__ inline void skipahead(unsigned long long n, curandStateXORWOW_t* state) {
  cpu_runtime::rng::xorwow_jump(state->v, n, false);
  state->d += cpu_runtime::rng::kXorwowWeyl * static_cast<unsigned int>(n);
}

// A subsequence is 2^67 steps, a multiple of 2^32, so the counter comes back where it was.
__host__ __device__ inline void skipahead_sequence(unsigned long long n,
                                                   curandStateXORWOW_t* state) {
  cpu_runtime::rng::xorwow_jump(state->v, n, true);
}

// The seed's halves, salted and multiplied, spread over Marsaglia's published initial register
// and counter.
__host__ __device__ inline void curand_init(unsigned long long seed, unsigned long long subsequence,
                                            unsigned long long offset, curandStateXORWOW_t* state) {
  const unsigned int t0 = 1099087573u * (static_cast<unsigned int>(seed) ^ 0xaad26b49u);
  const unsigned int t1 = 2591861531u * (static_cast<unsigned int>(seed >> 32) ^ 0xf7dcefddu);
  state->d = 6615241u + t1 + t0;
  state->v[0] = 123456789u + t0;
  state->v[1] = 362436069u ^ t0;
  state->v[2] = 521288629u + t1;
  state->v[3] = 88675123u ^ t1;
  state->v[4] = 5783321u + t0;
  skipahead_sequence(subsequence, state);
  skipahead(offset, state);
  state->boxmuller_flag = 0;
  state->boxmuller_flag_double = 0;
  state->boxmuller_extra = 0.0f;
  state->boxmuller_extra_double = 0.0;
}

__host__ __device__ inline unsigned int curand(curandStateXORWOW_t* state) {
  cpu_runtime::rng::xorwow_step(state->v);
  state->d += cpu_runtime::rng::kXorwowWeyl;
  return state->v[4] + state->d;
}

// Philox4x32-10.

__host__ __device__ inline void skipahead(unsigned long long n, curandStatePhilox4_32_10_t* state) {
  const unsigned int within = state->STATE + static_cast<unsigned int>(n & 3);
  cpu_runtime::rng::philox_advance(state->ctr, n / 4 + within / 4, false);
  state->STATE = within % 4;
  state->output = cpu_runtime::rng::philox4x32_10(state->ctr, state->key);
}

// A subsequence is the counter's high 64 bits: 2^66 draws.
__host__ __device__ inline void skipahead_sequence(unsigned long long n,
                                                   curandStatePhilox4_32_10_t* state) {
  cpu_runtime::rng::philox_advance(state->ctr, n, true);
  state->output = cpu_runtime::rng::philox4x32_10(state->ctr, state->key);
}

// The seed is the key; the counter starts at the subsequence, offset draws on.
__host__ __device__ inline void curand_init(unsigned long long seed, unsigned long long subsequence,
                                            unsigned long long offset,
                                            curandStatePhilox4_32_10_t* state) {
  state->ctr = {0, 0, 0, 0};
  state->key = {static_cast<unsigned int>(seed), static_cast<unsigned int>(seed >> 32)};
  state->STATE = 0;
  state->boxmuller_flag = 0;
  state->boxmuller_flag_double = 0;
  state->boxmuller_extra = 0.0f;
  state->boxmuller_extra_double = 0.0;
  skipahead_sequence(subsequence, state);
  skipahead(offset, state);
}

__host__ __device__ inline unsigned int curand(curandStatePhilox4_32_10_t* state) {
  const uint4& out = state->output;
  const unsigned int words[4] = {out.x, out.y, out.z, out.w};
  const unsigned int value = words[state->STATE];
  if (++state->STATE == 4) skipahead(0, state);
  return value;
}

// The next four draws.
__host__ __device__ inline uint4 curand4(curandStatePhilox4_32_10_t* state) {
  const unsigned int x = curand(state);
  const unsigned int y = curand(state);
  const unsigned int z = curand(state);
  return {x, y, z, curand(state)};
}

// Distributions. Uniform floats are in (0, 1], as CUDA documents, and so are doubles.

template <typename State>
__host__ __device__ inline float curand_uniform(State* state) {
  return cpu_runtime::rng::uniform_float(curand(state));
}

__host__ __device__ inline double curand_uniform_double(curandStateXORWOW_t* state) {
  const unsigned int low = curand(state);
  return cpu_runtime::rng::uniform_53(cpu_runtime::rng::bits53(low, curand(state)));
}

// Philox's takes one draw: a 32-bit value's next multiple of 2^-32.
__host__ __device__ inline double curand_uniform_double(curandStatePhilox4_32_10_t* state) {
  return (static_cast<double>(curand(state)) + 1.0) * 0x1p-32;
}

// Two doubles from four draws, each from two as XORWOW's.
__host__ __device__ inline double2 curand_uniform2_double(curandStatePhilox4_32_10_t* state) {
  const uint4 x = curand4(state);
  using cpu_runtime::rng::bits53;
  using cpu_runtime::rng::uniform_53;
  return {uniform_53(bits53(x.x, x.y)), uniform_53(bits53(x.z, x.w))};
}

__host__ __device__ inline float4 curand_uniform4(curandStatePhilox4_32_10_t* state) {
  const uint4 x = curand4(state);
  using cpu_runtime::rng::uniform_float;
  return {uniform_float(x.x), uniform_float(x.y), uniform_float(x.z), uniform_float(x.w)};
}

template <typename State>
__host__ __device__ inline float curand_normal(State* state) {
  return cpu_runtime::rng::next_of_pair(state, cpu_runtime::rng::kExtraNormal, 0.0f, 1.0f);
}

template <typename State>
__host__ __device__ inline float curand_log_normal(State* state, float mean, float stddev) {
  return cpu_runtime::rng::next_of_pair(state, cpu_runtime::rng::kExtraLogNormal, mean, stddev);
}

template <typename State>
__host__ __device__ inline float2 curand_normal2(State* state) {
  const unsigned int x = curand(state);
  return cpu_runtime::rng::box_muller(x, curand(state));
}

__host__ __device__ inline float4 curand_normal4(curandStatePhilox4_32_10_t* state) {
  const uint4 x = curand4(state);
  const float2 a = cpu_runtime::rng::box_muller(x.x, x.y);
  const float2 b = cpu_runtime::rng::box_muller(x.z, x.w);
  return {a.x, a.y, b.x, b.y};
}

// A pair of double normals from four draws.
template <typename State>
__host__ __device__ inline double2 curand_normal2_double(State* state) {
  const unsigned int x0 = curand(state);
  const unsigned int x1 = curand(state);
  const unsigned int y0 = curand(state);
  return cpu_runtime::rng::box_muller_double(x0, x1, y0, curand(state));
}

// One of such a pair; the second waits in the state.
template <typename State>
__host__ __device__ inline double curand_normal_double(State* state) {
  if (state->boxmuller_flag_double == cpu_runtime::rng::kExtraNormal) {
    state->boxmuller_flag_double = 0;
    return state->boxmuller_extra_double;
  }
  const double2 z = curand_normal2_double(state);
  state->boxmuller_extra_double = z.y;
  state->boxmuller_flag_double = cpu_runtime::rng::kExtraNormal;
  return z.x;
}
