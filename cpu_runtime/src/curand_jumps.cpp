// xorwow's skip-ahead: n steps of its register are the n-th power of one step's 160 x 160 matrix
// over GF(2). The powers 2^k (offsets) and 2^(67 + k) (subsequences), k < 64, are made once per
// process by repeated squaring, each kept as tables of what every 4-bit group of the register
// contributes, so that a jump costs 40 lookups per set bit of n: cheap enough for a million
// threads that each start on a subsequence of their own.
#include <curand_kernel.h>

#include <array>
#include <cstdint>
#include <memory>

namespace cpu_runtime::rng {
namespace {

constexpr int kWords = 5;
constexpr int kBits = 32 * kWords;
constexpr int kGroups = kBits / 4;
constexpr int kPowers = 64;
// A subsequence is 2^67 steps.
constexpr int kSubsequenceLog2 = 67;

using Register = std::array<uint32_t, kWords>;
// A linear map, as the images of the register's unit vectors.
using Matrix = std::array<Register, kBits>;

Register apply(const Matrix& m, const Register& v) {
  Register out{};
  for (int i = 0; i < kBits; ++i) {
    if ((v[i / 32] >> (i % 32) & 1) == 0) continue;
    for (int w = 0; w < kWords; ++w) out[w] ^= m[i][w];
  }
  return out;
}

Matrix square(const Matrix& m) {
  Matrix out;
  for (int i = 0; i < kBits; ++i) out[i] = apply(m, m[i]);
  return out;
}

Matrix one_step() {
  Matrix m;
  for (int i = 0; i < kBits; ++i) {
    Register v{};
    v[i / 32] = 1u << (i % 32);
    xorwow_step(v.data());
    m[i] = v;
  }
  return m;
}

// What each value of each 4-bit group of the register maps to.
struct Table {
  Register image[kGroups][16];
};

void make_table(const Matrix& m, Table& t) {
  for (int g = 0; g < kGroups; ++g) {
    t.image[g][0] = Register{};
    for (int x = 1; x < 16; ++x) {
      const int low = __builtin_ctz(x);
      for (int w = 0; w < kWords; ++w)
        t.image[g][x][w] = t.image[g][x & (x - 1)][w] ^ m[4 * g + low][w];
    }
  }
}

struct Powers {
  Table offset[kPowers];       // 2^k steps
  Table subsequence[kPowers];  // 2^(67 + k) steps
};

std::unique_ptr<Powers> make_powers() {
  auto powers = std::make_unique<Powers>();
  Matrix m = one_step();
  for (int k = 0; k < kSubsequenceLog2 + kPowers; ++k) {
    if (k < kPowers) make_table(m, powers->offset[k]);
    if (k >= kSubsequenceLog2) make_table(m, powers->subsequence[k - kSubsequenceLog2]);
    m = square(m);
  }
  return powers;
}

const Powers& powers() {
  static const std::unique_ptr<Powers> p = make_powers();
  return *p;
}

}  // namespace

void xorwow_jump(unsigned int v[5], unsigned long long n, bool subsequences) {
  if (n == 0) return;
  const Table* tables = subsequences ? powers().subsequence : powers().offset;
  for (int k = 0; n != 0; ++k, n >>= 1) {
    if ((n & 1) == 0) continue;
    const Table& t = tables[k];
    Register out{};
    for (int word = 0; word < kWords; ++word) {
      const uint32_t bits = v[word];
      for (int g = 0; g < 8; ++g) {
        const Register& part = t.image[8 * word + g][bits >> (4 * g) & 15];
        for (int w = 0; w < kWords; ++w) out[w] ^= part[w];
      }
    }
    for (int w = 0; w < kWords; ++w) v[w] = out[w];
  }
}

}  // namespace cpu_runtime::rng
