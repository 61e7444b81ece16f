// Kernels of two sources that share device helpers, launched in turn with different geometry:
// every element must record the coordinates of the kernel that wrote it. Built once unoptimised
// and once optimised.
#include "shared_helper.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "device_buffer.h"

static bool operator==(const Visit& a, const Visit& b) {
  return a.first == b.first && a.stride == b.stride;
}
static std::ostream& operator<<(std::ostream& out, const Visit& v) {
  return out << "{first " << v.first << ", stride " << v.stride << '}';
}

namespace {

using Launcher = void (*)(Visit*, int, dim3, dim3);

TEST(SharedDeviceHelper, EachKernelSeesItsOwnCoordinates) {
  struct Case {
    const char* kernel;
    Launcher launcher;
    unsigned grid;
    unsigned block;
    int n;
  };
  // Block sizes differ from one launch to the next, and each source follows the other, so a
  // helper that read the other source's coordinates (or its stale ones) would record them.
  const Case cases[] = {
      {"visit_first", CUDA_visit_first, 8, 32, 1000},    // 256 threads, four rounds
      {"visit_second", CUDA_visit_second, 5, 96, 1000},  // 480 threads, three rounds
      {"visit_first", CUDA_visit_first, 3, 100, 250},    // more threads than elements
      {"visit_second", CUDA_visit_second, 7, 1, 40},     // one thread a block
  };
  const Visit untouched{-1, -1};
  const int past_end = 64;  // elements after N, which no thread may write
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kernel << " on " << c.grid << " blocks of " << c.block);
    DeviceBuffer<Visit> visits(std::vector<Visit>(c.n + past_end, untouched));
    c.launcher(visits.get(), c.n, dim3(c.grid), dim3(c.block));
    const std::vector<Visit> got = visits.read();
    const int threads = static_cast<int>(c.grid * c.block);
    for (int e = 0; e < c.n + past_end; ++e) {
      const Visit want = e < c.n ? Visit{e % threads, threads} : untouched;
      ASSERT_EQ(got[e], want) << "element " << e;
    }
  }
}

}  // namespace
