// The classic kernels of a first GPU course, which cooperate through shared memory, barriers,
// atomics and warp functions, against host references computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cooperation_kernels.h"
#include "device_buffer.h"
#include "gpu_conventions.h"

namespace {

// The fixed seed gives every run the same elements, so a mismatch can be reproduced. Both bounds
// are inclusive, and lo must not exceed hi.
std::vector<int> random_ints(size_t n, int lo, int hi, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(lo, hi);
  std::vector<int> v(n);
  for (int& x : v) x = value(random);
  return v;
}

// Sums of consecutive groups of `group` elements; the last group may be short.
std::vector<int> group_sums(const std::vector<int>& v, size_t group) {
  // Rounds up so that a short last group gets its own sum: 1000 elements in groups of 256 give
  // (1000 + 255) / 256 = 4 sums, the last over 232 elements. An empty v gives no sums. group must
  // not be zero.
  std::vector<int> sums((v.size() + group - 1) / group, 0);
  for (size_t k = 0; k < v.size(); ++k) sums[k / group] += v[k];
  return sums;
}

// Element counts that leave the last block short, fill it, or take many blocks (enough to run
// on every worker).
const int kCounts[] = {1, 255, 256, 1000, 1 << 17};

TEST(Cooperation, TreeReductionInStaticSharedMemory) {
  for (const int n : kCounts) {
    // The count doubles as the seed, so each size gets its own data. At most 256 values of
    // magnitude 1000 are added per block, far from overflowing an int.
    const std::vector<int> in = random_ints(n, -1000, 1000, n);
    DeviceBuffer<int> d_in(in);
    // One sum per block, counting a partly filled last block. With n = 1 the other 255 threads of
    // the block have no element and must contribute nothing.
    DeviceBuffer<int> sums(std::vector<int>(blocks_for(n, kReduceThreads), -1));
    // ASSERT leaves the test at once, since the results of a failed launch mean nothing; the
    // EXPECT below lets the remaining sizes run and report too.
    ASSERT_EQ(reduce_static(d_in.get(), sums.get(), n), cudaSuccess);
    EXPECT_EQ(sums.read(), group_sums(in, kReduceThreads)) << n << " elements";
  }
}

TEST(Cooperation, TreeReductionInDynamicSharedMemory) {
  // Powers of two, as the launcher requires. Against kCounts they give both a block far larger
  // than its data (1 element, 1024 threads) and thousands of small blocks (2^17 elements, 32
  // threads: 4096 blocks).
  for (const unsigned threads : {32u, 64u, 512u, 1024u}) {
    for (const int n : kCounts) {
      const std::vector<int> in = random_ints(n, -1000, 1000, n + threads);
      DeviceBuffer<int> d_in(in);
      DeviceBuffer<int> sums(std::vector<int>(blocks_for(n, threads), -1));
      ASSERT_EQ(reduce_dynamic(d_in.get(), sums.get(), n, threads), cudaSuccess);
      EXPECT_EQ(sums.read(), group_sums(in, threads)) << n << " elements, " << threads;
    }
  }
}

TEST(Cooperation, TiledTransposeWithTwoDimensionalBlocks) {
  // With 32 x 32 tiles, 32 x 32 fills exactly one, 113 x 77 needs 4 x 3 with the last column and
  // row of tiles partly filled, 31 x 65 is one short of a tile across and one row over two down,
  // and 640 x 480 is 20 x 15 whole tiles.
  const struct {
    int width, height;
  } shapes[] = {{1, 1}, {32, 32}, {113, 77}, {31, 65}, {640, 480}};
  for (const auto& s : shapes) {
    // The elements are never negative, so a -1 left in out marks a place the kernel did not write.
    // The wide range makes it unlikely that two swapped elements are equal and hide an error.
    const std::vector<int> in = random_ints(size_t(s.width) * s.height, 0, 1 << 30, s.width);
    DeviceBuffer<int> d_in(in);
    DeviceBuffer<int> out(std::vector<int>(in.size(), -1));
    ASSERT_EQ(transpose(d_in.get(), out.get(), s.width, s.height), cudaSuccess);
    std::vector<int> expected(in.size());
    // A row of the output has height elements, so the element at (x, y) moves from y * width + x
    // to x * height + y. For 31 x 65, (2, 1) goes from 33 to 131.
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x)
        expected[size_t(x) * s.height + y] = in[size_t(y) * s.width + x];
    }
    EXPECT_EQ(out.read(), expected) << s.width << " x " << s.height;
  }
}

TEST(Cooperation, BlockScanWithBarriersInALoop) {
  for (const unsigned threads : {32u, 256u, 1024u}) {
    for (const int n : kCounts) {
      const std::vector<int> in = random_ints(n, -50, 50, n * 3 + threads);
      DeviceBuffer<int> d_in(in);
      DeviceBuffer<int> out(std::vector<int>(n, 0));
      ASSERT_EQ(block_scan(d_in.get(), out.get(), n, threads), cudaSuccess);
      std::vector<int> expected(n);
      // The running sum restarts at each block's first element and otherwise builds on the entry
      // before it, so k must ascend. With 32 threads, entry 32 is in[32] alone and entry 33 is
      // in[32] + in[33].
      for (int k = 0; k < n; ++k) expected[k] = in[k] + (k % threads != 0 ? expected[k - 1] : 0);
      EXPECT_EQ(out.read(), expected) << n << " elements, " << threads;
    }
  }
}

TEST(Cooperation, HistogramWithSharedThenGlobalAtomics) {
  const struct {
    int n;
    unsigned blocks;
  } cases[] = {{1, 1}, {1000, 3}, {1 << 20, 64}};
  for (const auto& c : cases) {
    std::vector<unsigned char> in(c.n);
    std::mt19937 random(c.n);
    // Skewed, so that some bins take many updates.
    for (unsigned char& v : in) v = static_cast<unsigned char>(random() % 7 == 0 ? 42 : random());
    DeviceBuffer<unsigned char> d_in(in);
    // Bins start non-zero: the kernel adds to them.
    std::vector<unsigned> expected(kHistogramBins, 5);
    // Built before the loop below counts into expected; built after it, the bins would start with
    // the answer already in them.
    DeviceBuffer<unsigned> bins(expected);
    for (const unsigned char v : in) ++expected[v];
    ASSERT_EQ(histogram(d_in.get(), bins.get(), c.n, c.blocks), cudaSuccess);
    EXPECT_EQ(bins.read(), expected) << c.n << " bytes";
  }
}

TEST(Cooperation, WarpReductionByShufflesAndABallot) {
  for (const int n : {32, 100, 1 << 17}) {
    const std::vector<int> in = random_ints(n, -1000, 1000, n);
    // The blocks have 128 threads, four warps each, and every warp reports even when it has no
    // elements: n = 32 still gives 4 warps, three of them empty.
    const size_t warps = blocks_for(n, 128) * 128 / 32;
    DeviceBuffer<int> d_in(in);
    DeviceBuffer<int> sums(std::vector<int>(warps, -1));
    // Starts at 7 rather than 0, so a warp without odd elements passes only if the kernel really
    // stores its zero.
    DeviceBuffer<unsigned> odd(std::vector<unsigned>(warps, 7));
    ASSERT_EQ(warp_reduce(d_in.get(), sums.get(), odd.get(), n), cudaSuccess);
    std::vector<int> expected_sums = group_sums(in, 32);
    // group_sums covers only warps that have elements; the block's remaining warps must report a
    // sum of 0.
    expected_sums.resize(warps, 0);
    std::vector<unsigned> expected_odd(warps, 0);
    // Bit k % 32 stands for the element's lane. The & 1 picks out negative odd values too, as -3 &
    // 1 is 1. For n = 100, the last four elements set bits 0 to 3 at most of warp 3's ballot.
    for (int k = 0; k < n; ++k) expected_odd[k / 32] |= unsigned(in[k] & 1) << (k % 32);
    EXPECT_EQ(sums.read(), expected_sums) << n;
    EXPECT_EQ(odd.read(), expected_odd) << n;
  }
}

TEST(Cooperation, WarpShufflesWithWidthsAndPartialMasks) {
  for (const int n : {96, 150, 1 << 16}) {
    const std::vector<int> in = random_ints(n, 1, 120, n);
    std::vector<int> v = in;
    // Padding to whole blocks of 96, three warps, also keeps the warp-wide loop below inside v:
    // for n = 150 it reads up to index 159 and v has 192 elements.
    v.resize(blocks_for(n, 96) * 96, 0);  // the threads past the end take part with 0
    std::vector<int> total(n), scan(n), broadcast(n), pair(n), votes(n);
    for (int k = 0; k < n; ++k) {
      const int warp = k / 32 * 32;
      const int lane = k % 32;
      bool all = true, any = false;
      total[k] = 0;
      for (int j = warp; j < warp + 32; ++j) {
        // All 32 lanes of a warp expect the same total, whatever their own lane.
        total[k] += v[j];
        // The elements are at least 1, so only the zeros of the padding can make this false: for n
        // = 150 that is the warp from 128 to 159.
        all = all && v[j] > 0;
        any = any || v[j] > 100;
      }
      // The shift binds before the |, so a warp with both votes gives 3 and one with only the
      // first gives 1.
      votes[k] = int{all} | int{any} << 1;
      scan[k] = 0;
      // Starts at the first lane of the group of 8: lane 13 sums lanes 8 to 13.
      for (int j = k - lane % 8; j <= k; ++j) scan[k] += v[j];
      // Lane 20 is in the second group of 16, so it reads lane 20 - 4 + 5 = 21.
      broadcast[k] = v[k - lane % 16 + 5];
      // Lane 15 has no neighbour above it within its group of 16 and keeps its own value; lanes 16
      // to 31 do not shuffle and keep theirs.
      pair[k] = lane < 15 ? v[k + 1] : v[k];
    }
    DeviceBuffer<int> d_in(in);
    const std::vector<int> zeros(n, 0);
    DeviceBuffer<int> d_total(zeros), d_scan(zeros), d_broadcast(zeros), d_pair(zeros),
        d_votes(zeros);
    const WarpOutputs out = {d_total.get(), d_scan.get(), d_broadcast.get(), d_pair.get(),
                             d_votes.get()};
    ASSERT_EQ(warp_shuffles(d_in.get(), out, n), cudaSuccess);
    EXPECT_EQ(d_total.read(), total) << n;
    EXPECT_EQ(d_scan.read(), scan) << n;
    EXPECT_EQ(d_broadcast.read(), broadcast) << n;
    EXPECT_EQ(d_pair.read(), pair) << n;
    EXPECT_EQ(d_votes.read(), votes) << n;
  }
}

// What n threads leave, each applying every atomic function once, thread k with index k.
AtomicValues atomics_of(unsigned first, unsigned n, AtomicValues v) {
  // Each function's final value depends only on which indices took part, not on their order, so
  // this sequential loop can stand for threads in any order. exch has no such value and is left as
  // it came in.
  for (unsigned k = first; k < first + n; ++k) {
    v.add += 1;
    // Halves and quarters are exact in binary at these sizes, so the sums carry no rounding and
    // can be compared for equality in whatever order they were added.
    v.add_float += 0.5f;
    v.add_double += 0.25;
    v.sub -= 3;
    v.min = std::min(v.min, -static_cast<int>(k));
    v.max = std::max(v.max, k);
    // Counts 0 to 9 and wraps, a cycle of ten: from 2, seven steps reach 9 and the eighth gives 0.
    v.inc = v.inc >= 9 ? 0 : v.inc + 1;
    // Zero, or a value above the limit, goes to 9: from 3 the steps give 2, 1, 0, 9.
    v.dec = v.dec == 0 || v.dec > 9 ? 9 : v.dec - 1;
    v.xor_ ^= k;
    // The 64-bit one is needed for shifts past 31. From 64 threads on, every bit is set.
    v.or_ |= 1ull << (k % 64);
    v.and_ &= ~(1u << (k % 32));
    v.cas += 1;
  }
  return v;
}

void expect_same(const AtomicValues& a, const AtomicValues& b, const std::string& where) {
  // Compares every member but exch, which depends on the thread that came last; the caller checks
  // its range instead.
  EXPECT_EQ(a.add, b.add) << where;
  EXPECT_EQ(a.add_float, b.add_float) << where;
  EXPECT_EQ(a.add_double, b.add_double) << where;
  EXPECT_EQ(a.sub, b.sub) << where;
  EXPECT_EQ(a.min, b.min) << where;
  EXPECT_EQ(a.max, b.max) << where;
  EXPECT_EQ(a.inc, b.inc) << where;
  EXPECT_EQ(a.dec, b.dec) << where;
  EXPECT_EQ(a.xor_, b.xor_) << where;
  EXPECT_EQ(a.or_, b.or_) << where;
  EXPECT_EQ(a.and_, b.and_) << where;
  EXPECT_EQ(a.cas, b.cas) << where;
}

// Shared memory takes another path than global memory (no lock): both must give the GPU's
// values, and each atomicAdd a distinct old value. Global memory is updated from every worker.
TEST(Cooperation, AtomicFunctionsOnSharedAndGlobalMemory) {
  const struct { unsigned blocks, threads; } cases[] = {{1, 1}, {3, 100}, {256, 256}};
  for (const auto& c : cases) {
    const unsigned n = c.blocks * c.threads;
    // In the order of the members. Mostly non-zero, so a kernel that reset the global value
    // instead of updating it would fail.
    const AtomicValues start = {7, 1.0f, 2.0, 5, 3, 4, 2, 3, 0, 0, ~0u, 11, 0};
    DeviceBuffer<AtomicValues> shared(std::vector<AtomicValues>(c.blocks));
    DeviceBuffer<AtomicValues> global(std::vector<AtomicValues>{start});
    const std::vector<unsigned> no_olds(n, 0);
    DeviceBuffer<unsigned> olds_shared(no_olds), olds_global(no_olds);
    ASSERT_EQ(atomics(shared.get(), global.get(), olds_shared.get(), olds_global.get(), c.blocks,
                      c.threads),
              cudaSuccess);
    const std::vector<AtomicValues> per_block = shared.read();
    // The kernel's own starting values for shared memory; and_ begins with all bits set because
    // the threads only clear bits.
    const AtomicValues zero = {0, 0.0f, 0.0, 0, 0, 0, 0, 0, 0, 0, ~0u, 0, 0};
    for (unsigned b = 0; b < c.blocks; ++b) {
      // Indices restart at 0 in every block here, while the grid's check below runs them from 0 to
      // n - 1.
      expect_same(per_block[b], atomics_of(0, c.threads, zero), "block " + std::to_string(b));
      // Threads store their index plus one, so a 0 would mean that no exchange took effect.
      EXPECT_GE(per_block[b].exch, 1u);
      EXPECT_LE(per_block[b].exch, c.threads);
    }
    const AtomicValues grid = global.read()[0];
    // The grid's threads in any order: the order-independent results, and exch from some thread.
    expect_same(grid, atomics_of(0, n, start), "grid of " + std::to_string(n));
    EXPECT_GE(grid.exch, 1u);
    EXPECT_LE(grid.exch, n);
    std::vector<unsigned> olds = olds_shared.read();
    for (unsigned b = 0; b < c.blocks; ++b) {
      // Sorted, a block's old values must be exactly 0 to threads - 1: a lost update would show as
      // a duplicate, and a leak between blocks as a value out of range.
      std::sort(olds.begin() + b * c.threads, olds.begin() + (b + 1) * c.threads);
      for (unsigned t = 0; t < c.threads; ++t) EXPECT_EQ(olds[b * c.threads + t], t);
    }
    olds = olds_global.read();
    std::sort(olds.begin(), olds.end());
    // The global counter starts at 7, so the old values run from 7 to 7 + n - 1 over the whole
    // grid.
    for (unsigned k = 0; k < n; ++k) EXPECT_EQ(olds[k], start.add + k);
  }
}

// The threads past the end return before the barriers, which count only those that reach them.
TEST(Cooperation, CountingBarriersCountTheThreadsThatReachThem) {
  // The ranges steer the votes: 1 to 9 makes all true, -9 to 0 makes any false, and the others
  // mix. With 100 elements and 64 threads the second block has only 36 threads at its barriers.
  const struct {
    int n;
    unsigned threads;
    int lo, hi;  // of the elements
  } cases[] = {{64, 64, 1, 9}, {64, 64, -9, 0}, {100, 64, -3, 5}, {1 << 17, 256, 0, 500}};
  for (const auto& c : cases) {
    const std::vector<int> in = random_ints(c.n, c.lo, c.hi, c.n + c.lo);
    const size_t blocks = blocks_for(c.n, c.threads);
    const size_t warps = blocks * c.threads / 32;
    DeviceBuffer<int> d_in(in);
    DeviceBuffer<int> count(std::vector<int>(blocks, -1)), all(std::vector<int>(blocks, -1)),
        any(std::vector<int>(blocks, -1));
    DeviceBuffer<unsigned> active(std::vector<unsigned>(warps, 0));
    ASSERT_EQ(count_positive(d_in.get(), {count.get(), all.get(), any.get(), active.get()}, c.n,
                             c.threads),
              cudaSuccess);
    // The starting values are those of an empty count, an "all" not yet refuted and an "any" not
    // yet met.
    std::vector<int> expected_count(blocks, 0), expected_all(blocks, 1), expected_any(blocks, 0);
    std::vector<unsigned> expected_active(warps, 0);
    for (int k = 0; k < c.n; ++k) {
      const bool positive = in[k] > 0;
      expected_count[k / c.threads] += positive;
      expected_all[k / c.threads] &= positive;
      expected_any[k / c.threads] |= positive;
      // For 100 elements, warp 3 holds elements 96 to 99 and expects the mask 0xf.
      expected_active[k / 32] |= 1u << (k % 32);
    }
    EXPECT_EQ(count.read(), expected_count) << c.n;
    EXPECT_EQ(all.read(), expected_all) << c.n;
    EXPECT_EQ(any.read(), expected_any) << c.n;
    EXPECT_EQ(active.read(), expected_active) << c.n;
  }
}

// Thread 0 returns first, so thread 1 is the one whose barrier takes the block over.
TEST(Cooperation, ThreadsThatReturnBeforeABarrierHoldNoOneUp) {
  // With 2 threads a single one reaches the barrier and reads its own value; 33 leaves a last warp
  // of one even thread, which returns.
  for (const unsigned threads : {2u, 33u, 1024u}) {
    const size_t n = 3 * threads;
    DeviceBuffer<int> out(std::vector<int>(n, -1));
    ASSERT_EQ(odd_threads_meet(out.get(), threads), cudaSuccess);
    std::vector<int> expected(n, -1);
    for (unsigned b = 0; b < 3; ++b) {
      for (unsigned t = 1; t < threads; t += 2) {
        // The last odd thread wraps round to thread 1: with 33 threads, 31 + 2 is not below 33.
        const unsigned next = t + 2 < threads ? t + 2 : 1;
        // The 10000 per block exceeds every thread index, so a value read from another block's
        // shared memory cannot match. Even threads keep the -1.
        expected[b * threads + t] = static_cast<int>(b * 10000 + next);
      }
    }
    EXPECT_EQ(out.read(), expected) << threads << " threads";
  }
}

// What a GPU's converged warp gives: lanes that returned, and lanes on the other side of a
// branch, are not active at the call.
TEST(Cooperation, ActiveMaskGivesTheLanesThatReachTheCallTogether) {
  const struct {
    ActiveShape shape;
    int n;
    unsigned threads;
  } cases[] = {{kAfterLanesReturned, 64, 64},
               {kPastTheEnd, 1000, 1024},
               {kPastTheEnd, 40, 64},
               {kEachSideOfABranch, 96, 96},
               {kEachSideOfABranch, 1 << 17, 256}};
  for (const auto& c : cases) {
    // Sized by whole blocks, since threads past the end have an entry too, which stays 0.
    std::vector<unsigned> expected(blocks_for(c.n, c.threads) * c.threads, 0);
    for (size_t i = 0; i < expected.size(); ++i) {
      const unsigned lane = i % 32;
      const size_t first = i - lane;  // of its warp
      for (unsigned other = 0; other < 32; ++other) {
        bool together = false;
        switch (c.shape) {
          case kAfterLanesReturned:
            // Both lanes must be below 20, giving 0x000fffff to lanes 0 to 19 and 0 to the lanes
            // that returned.
            together = lane < 20 && other < 20;
            break;
          case kPastTheEnd:
            // The first test keeps a returned thread's own mask at 0, the second leaves returned
            // lanes out of the others' masks. With n = 40, threads 32 to 39 expect 0xff.
            together = i < size_t(c.n) && first + other < size_t(c.n);
            break;
          case kEachSideOfABranch:
            // Lanes on the same side see each other: multiples of 3 expect 0x49249249, the others
            // its complement 0xb6db6db6.
            together = (lane % 3 == 0) == (other % 3 == 0);
            break;
        }
        if (together) expected[i] |= 1u << other;
      }
    }
    DeviceBuffer<unsigned> masks(std::vector<unsigned>(expected.size(), 0));
    ASSERT_EQ(active_masks(masks.get(), c.n, c.shape, c.threads), cudaSuccess);
    EXPECT_EQ(masks.read(), expected) << "shape " << c.shape << ", " << c.n << " elements";
  }
}

// Which thread gets which value depends on the order the warps run in, on a GPU too: the
// values as a whole do not.
TEST(Cooperation, AWarpAggregatedIncrementGivesEachActiveThreadOneValue) {
  for (const int n : {1, 1000, 1 << 17}) {
    const unsigned threads = 1024;
    const size_t warps = blocks_for(n, threads) * threads / 32;
    // Starting from 7 shows that the kernel adds to the counter; the slots must then start at 7 as
    // well.
    DeviceBuffer<int> counter(std::vector<int>{7});
    DeviceBuffer<unsigned> masks(std::vector<unsigned>(warps, 0));
    DeviceBuffer<int> slots(std::vector<int>(n, -1));
    ASSERT_EQ(aggregated_count(counter.get(), masks.get(), slots.get(), n, threads), cudaSuccess);
    std::vector<unsigned> expected(warps, 0);
    // A warp with no thread below n keeps the 0 it started with: for n = 1 only warp 0 has a mask,
    // 1.
    for (int k = 0; k < n; ++k) expected[k / 32] |= 1u << (k % 32);
    EXPECT_EQ(counter.read(), std::vector<int>{7 + n}) << n;
    EXPECT_EQ(masks.read(), expected) << n;
    std::vector<int> values = slots.read();
    std::sort(values.begin(), values.end());
    std::vector<int> each(n);
    // Sorted, the slots must be 7 to 7 + n - 1 without gap or repeat; a slot never written would
    // sort first as -1.
    for (int k = 0; k < n; ++k) each[k] = 7 + k;
    EXPECT_EQ(values, each) << n;
  }
}

// A thread that waits for another of its block goes on once that one has run, as threads of
// different warps do on a GPU; whichever order the block's threads start in. A wait through
// plain loads alone, which the runtime cannot see, too, once the block runs on fibers.
TEST(Cooperation, AThreadThatPollsForAnotherThreadOfItsBlockGoesOn) {
  const struct {
    PollKind kind;
    unsigned blocks, threads, waiters;
  } cases[] = {{kAtomicAddShared, 3, 64, 1},     {kAtomicAddGlobal, 3, 64, 1},
               {kAtomicCas, 3, 64, 1},           {kVolatileFence, 3, 64, 1},
               {kVolatileSleep, 3, 64, 1},       {kAtomicAddShared, 40, 1024, 1023},
               {kAtomicAddGlobal, 40, 256, 255}, {kVolatileFence, 2, 1024, 32},
               {kTwoAddresses, 3, 64, 1},        {kTwoAddresses, 2, 1024, 1023},
               {kPlainShared, 3, 64, 1},         {kPlainGlobal, 3, 64, 1},
               {kPlainShared, 2, 256, 3},        {kPlainGlobal, 2, 1024, 2}};
  int token = 1000;
  for (const auto& c : cases) {
    token += 1000;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer delivers a signal only at a call of its own, which a wait through plain
    // loads never makes: the runtime's watchdog is not built there.
    if (c.kind == kPlainShared || c.kind == kPlainGlobal) continue;
#endif
    const size_t n = size_t(c.blocks) * c.threads;
    DeviceBuffer<int> flags(std::vector<int>(c.blocks, 0));
    DeviceBuffer<int> seen(std::vector<int>(n, 0));
    ASSERT_EQ(wait_for_last_thread(flags.get(), seen.get(), token, c.kind, c.blocks, c.threads,
                                   c.waiters),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<int> expected(n, 0);
    for (size_t i = 0; i < n; ++i) expected[i] = i % c.threads < c.waiters;
    EXPECT_EQ(seen.read(), expected) << "kind " << c.kind << ", " << c.threads << " threads";
  }
}

}  // namespace
