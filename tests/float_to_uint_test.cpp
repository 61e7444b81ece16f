// The GPU's float-to-unsigned conversion on the CPU, run in a loop built for the instruction-set
// level the kernels run at (as a kernel's loop is), against the GPU's rule worked out here.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "gpu_conventions.h"

namespace {

// Truncation toward zero, 0 for negative values and NaN, 4294967295 from 2^32 on.
unsigned gpu_rule(float x) {
  if (std::isnan(x) || x <= 0.0f) return 0;
  if (static_cast<double>(x) >= 4294967296.0) return 4294967295u;
  return static_cast<unsigned>(static_cast<uint64_t>(std::trunc(static_cast<double>(x))));
}

std::vector<unsigned> convert_at_level(const std::vector<float>& in) {
  std::vector<unsigned> out(in.size());
  const float* from = in.data();
  unsigned* to = out.data();
  const size_t n = in.size();
  cpu_runtime::at_isa(cpu_runtime::isa(), [=] {
    for (size_t k = 0; k < n; ++k) to[k] = gpu_float_to_uint(from[k]);
  });
  return out;
}

float from_bits(uint32_t bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

TEST(GpuFloatToUint, KnownValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float x;
    unsigned want;
  } cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {from_bits(1), 0},  // the smallest subnormal
      {0.999999f, 0},
      {1.0f, 1},
      {255.9f, 255},
      {-0.5f, 0},
      {-1.0f, 0},
      {-127.5f, 0},
      {-3e9f, 0},
      {16777217.0f, 16777216},       // rounds to 2^24 as a float
      {2147483520.0f, 2147483520u},  // the largest float below 2^31
      {2147483648.0f, 2147483648u},
      {2147483904.0f, 2147483904u},
      {3e9f, 3000000000u},
      {4294967040.0f, 4294967040u},  // the largest float below 2^32
      {4294967296.0f, 4294967295u},
      {1e10f, 4294967295u},
      {inf, 4294967295u},
      {-inf, 0},
      {nan, 0},
      {-nan, 0},
      {from_bits(0x7F800001), 0},  // a signalling NaN's pattern
  };
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.x);
  const std::vector<unsigned> out = convert_at_level(in);
  for (size_t k = 0; k < in.size(); ++k) {
    EXPECT_EQ(out[k], cases[k].want) << "at " << in[k] << " (case " << k << ")";
  }
}

// Every 4093rd bit pattern, both signs, and the patterns around each binade edge.
TEST(GpuFloatToUint, SpreadOfBitPatternsFollowsTheGpuRule) {
  std::vector<float> in;
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4093) {
    in.push_back(from_bits(static_cast<uint32_t>(bits)));
  }
  for (uint32_t exponent = 0; exponent < 256; ++exponent) {
    for (uint32_t sign : {0u, 0x80000000u}) {
      const uint32_t edge = sign | exponent << 23;
      for (uint32_t d = 0; d < 4; ++d) {
        in.push_back(from_bits(edge + d));
        in.push_back(from_bits(edge - 1 - d));
      }
    }
  }
  const std::vector<unsigned> out = convert_at_level(in);
  int wrong = 0;
  for (size_t k = 0; k < in.size() && wrong < 10; ++k) {
    if (out[k] != gpu_rule(in[k])) {
      ++wrong;
      uint32_t bits;
      std::memcpy(&bits, &in[k], sizeof bits);
      ADD_FAILURE() << "bits 0x" << std::hex << bits << std::dec << " (" << in[k] << "): " << out[k]
                    << ", want " << gpu_rule(in[k]);
    }
  }
}

}  // namespace
