// Cooperative groups against what each thread's tile, block, grid and coalesced group are by
// their definitions, worked out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "device_buffer.h"
#include "groups_kernels.h"

namespace {

// The fixed seed repeats the same input on every run, and -20 to 100 lies on both sides of the
// thresholds tested below, v > 0 and v > 90.
std::vector<int> random_values(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(-20, 100);
  std::vector<int> v(n);
  for (int& x : v) x = value(random);
  return v;
}

TEST(CooperativeGroups, TilesOfEverySizeAgreeWithTheirDefinitions) {
  const unsigned blocks = 3, threads = 128;
  const std::vector<int> in = random_values(blocks * threads, 4);
  DeviceBuffer<int> d_in(in);
  for (const unsigned n : {1u, 2u, 4u, 8u, 16u, 32u}) {
    DeviceBuffer<TileRecord> out(std::vector<TileRecord>(in.size()));
    ASSERT_EQ(tile_records(n, d_in.get(), out.get(), blocks, threads), cudaSuccess);
    const std::vector<TileRecord> got = out.read();
    for (unsigned i = 0; i < in.size(); ++i) {
      // With n = 8, i = 205 gives t = 77, rank = 5 and first = 200, so v(r) is in[200 + r]. Since
      // n divides threads, no tile spans two blocks.
      const unsigned t = i % threads, rank = t % n, first = i - rank;
      const auto v = [&](unsigned r) { return in[first + r]; };
      const TileRecord& r = got[i];
      SCOPED_TRACE(testing::Message() << "tile of " << n << ", thread " << i);
      EXPECT_EQ(r.rank, rank);
      EXPECT_EQ(r.size, n);
      EXPECT_EQ(r.meta_rank, t / n);
      EXPECT_EQ(r.meta_size, threads / n);
      EXPECT_EQ(r.shfl, v((rank + 3) % n));
      EXPECT_EQ(r.shfl_down, rank + 1 < n ? v(rank + 1) : v(rank));
      EXPECT_EQ(r.shfl_up, rank >= 1 ? v(rank - 1) : v(rank));
      // In a tile of one, rank ^ 1 would be 1 and v would read a value outside the tile.
      EXPECT_EQ(r.shfl_xor, n > 1 ? v(rank ^ 1) : v(rank));
      // least and greatest start from a real member, as 0 would be wrong for a tile wholly above
      // or below it; all and ands start with their bits set so that the first & keeps its operand.
      int sum = 0, least = v(0), greatest = v(0), any = 0, all = 1;
      unsigned ballot = 0, ands = ~0u, ors = 0, xors = 0;
      for (unsigned k = 0; k < n; ++k) {
        sum += v(k);
        least = std::min(least, v(k));
        greatest = std::max(greatest, v(k));
        any |= v(k) > 90;
        all &= v(k) > 0;
        // An odd negative leaves -1, so the test is against 0 and not for 1.
        if (v(k) % 2 != 0) ballot |= 1u << k;
        ands &= unsigned(v(k));
        ors |= unsigned(v(k));
        xors ^= unsigned(v(k));
      }
      EXPECT_EQ(r.any, any);
      EXPECT_EQ(r.all, all);
      EXPECT_EQ(r.ballot, ballot);
      EXPECT_EQ(r.sum, sum);
      EXPECT_EQ(r.least, least);
      EXPECT_EQ(r.greatest, greatest);
      EXPECT_EQ(r.ands, ands);
      EXPECT_EQ(r.ors, ors);
      EXPECT_EQ(r.xors, xors);
      EXPECT_EQ(r.dynamic_rank, rank);
      EXPECT_EQ(r.dynamic_size, n);
      EXPECT_EQ(r.block_rank, t);
      EXPECT_EQ(r.block_size, threads);
      EXPECT_EQ(r.grid_rank, i);
      EXPECT_EQ(r.grid_size, in.size());
      // Stops at the first thread that disagrees, so one fault doesn't flood the log with up to
      // 384 threads for each tile size.
      if (HasFailure()) return;
    }
  }
}

// The odd elements of each warp make one coalesced group, in lane order; the even ones wait at a
// barrier meanwhile, and threads past N have returned.
TEST(CooperativeGroups, CoalescedGroupsAreTheLanesThatTakeTheBranch) {
  // 45 is a full warp and 13 lanes of the next; 100 and 1000 also end in a partial warp, but span
  // several blocks of 64.
  for (const int n : {1, 45, 100, 1000}) {
    const std::vector<int> in = random_values(size_t(n), unsigned(n));
    DeviceBuffer<int> d_in(in);
    // No rank reaches ~0u, so finding it afterwards shows that an even element's slot was left
    // alone.
    DeviceBuffer<unsigned> rank(std::vector<unsigned>(n, ~0u)), size(std::vector<unsigned>(n, ~0u));
    DeviceBuffer<int> sum(std::vector<int>(n, -1));
    DeviceBuffer<unsigned> count(std::vector<unsigned>(1, 0));
    ASSERT_EQ(coalesced_records(d_in.get(), rank.get(), size.get(), sum.get(), count.get(), n, 64),
              cudaSuccess);
    const std::vector<unsigned> got_rank = rank.read(), got_size = size.read();
    const std::vector<int> got_sum = sum.read();
    unsigned odd = 0;
    for (int w = 0; w < n; w += 32) {
      unsigned members = 0;
      int total = 0;
      for (int i = w; i < std::min(n, w + 32); ++i) {
        if (in[i] % 2 != 0) ++members, total += in[i];
      }
      unsigned next_rank = 0;
      for (int i = w; i < std::min(n, w + 32); ++i) {
        if (in[i] % 2 == 0) {
          EXPECT_EQ(got_rank[i], ~0u) << i;
          continue;
        }
        // Only odd elements advance next_rank: values 4, 7, 2, 9 give 7 rank 0 and 9 rank 1, both
        // with size 2 and sum 16.
        EXPECT_EQ(got_rank[i], next_rank++) << i;
        EXPECT_EQ(got_size[i], members) << i;
        EXPECT_EQ(got_sum[i], total) << i;
      }
      odd += members;
    }
    // Each group adds its size once, so the sizes sum to the number of odd elements; an add by
    // every member would count a group of 5 as 25.
    EXPECT_EQ(count.read()[0], odd) << n << " elements";
  }
}

}  // namespace
