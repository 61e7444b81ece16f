// The CPU runtime's memory, copies, launch validation, last error and executor.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpu_conventions.h"

namespace {

// Exercises the CUDA host API as the CPU runtime provides it. Tests fill device memory with
// cudaMemcpy, make the call under test, then copy the bytes back to a host vector and compare;
// negative tests also check that refused calls changed nothing. Both kernels add to their slots
// instead of assigning, so a thread that runs twice shows up, provided the buffer was zeroed
// first. The last error outlives a single test on the same host thread, so a test that provokes
// one must read it before it ends, or the fixture's SetUp fails the next.
__global__ void count_visits(unsigned* visits, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  // Whole blocks are launched, so the last one may reach past N. With N = 513 and blocks of 512,
  // 1024 threads start and 511 of them return here.
  if (static_cast<int>(i) >= N) return;
  visits[i] += 1;
}

// Every thread of a 3-D launch records its linear number at its linear place.
__global__ void record_coordinates(unsigned* out) {
  // x varies fastest, then y, then z. In a grid of (5, 3, 4), block (1, 2, 3) gets (3 * 3 + 2) * 5
  // + 1 = 56.
  const unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  const unsigned threads_per_block = blockDim.x * blockDim.y * blockDim.z;
  // The added 1 tells the thread with linear number 0 from a slot that was never written.
  out[block * threads_per_block + thread] += block * threads_per_block + thread + 1;
}

// The memory is not initialised, so callers fill it before a kernel or a comparison reads it, and
// they free it themselves. EXPECT is used because gtest's ASSERT macros need a function that
// returns void; a failed allocation is therefore recorded and the test goes on.
template <typename T>
T* device_alloc(size_t count) {
  T* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, count * sizeof(T)), cudaSuccess);
  return p;
}

// Hands the launch status back unchecked, so that tests can expect a refusal as well as a success.
cudaError_t launch_count(dim3 grid, dim3 block, unsigned* visits, int n) {
  const cudaLaunchConfig_t config = default_launch(grid, block);
  return cudaLaunchKernelEx(&config, count_visits, visits, n);
}

class Runtime : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so an error left over from earlier is
  // reported here and not mistaken for one of this test's own.
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

TEST_F(Runtime, EveryCopyKindMovesTheBytes) {
  const std::vector<uint8_t> source = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const size_t n = source.size();
  uint8_t* a = device_alloc<uint8_t>(n);
  uint8_t* b = device_alloc<uint8_t>(n);
  std::vector<uint8_t> back(n, 0);

  ASSERT_EQ(cudaMemcpy(a, source.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
  // The bytes travel host to a, a to b, b to host, so the comparison below holds only if all three
  // copies worked.
  ASSERT_EQ(cudaMemcpy(b, a, n, cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), b, n, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, source);

  std::vector<uint8_t> host(n, 0);
  ASSERT_EQ(cudaMemcpy(host.data(), source.data(), n, cudaMemcpyHostToHost), cudaSuccess);
  EXPECT_EQ(host, source);

  // cudaMemcpyDefault tells device from host memory by the address.
  const std::vector<uint8_t> other = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  // The values are reversed, so neither a nor back, which still hold the earlier bytes, can pass
  // the comparison if a copy does nothing.
  ASSERT_EQ(cudaMemcpy(a, other.data(), n, cudaMemcpyDefault), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), a, n, cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(back, other);

  // A copy may start and end anywhere inside an allocation.
  ASSERT_EQ(cudaMemcpy(back.data(), a + 2, n - 2, cudaMemcpyDeviceToHost), cudaSuccess);
  // a now holds 9, 8, 7 and so on, so offset 2 reads 7.
  EXPECT_EQ(back[0], 7);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
}

// Large copies are split over the workers: every byte arrives, whatever the offsets and sizes.
TEST_F(Runtime, LargeCopiesMoveEveryByte) {
  // 25,169,917 bytes: the odd tail keeps the size from dividing evenly into equal shares or pages.
  const size_t n = (size_t{24} << 20) + 4093;
  std::vector<uint8_t> source(n);
  // Takes bits 13 to 20 of the product, which makes neighbouring bytes jump about (0, 187, 119,
  // ...), so a copy that is off by one does not match.
  for (size_t k = 0; k < n; ++k) source[k] = static_cast<uint8_t>(k * 2654435761u >> 13);
  uint8_t* a = device_alloc<uint8_t>(n);
  uint8_t* b = device_alloc<uint8_t>(n);
  ASSERT_EQ(cudaMemcpy(a, source.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
  // Source and destination offsets differ, so the two sides are aligned differently. Both ranges
  // stay inside their allocations: they end at n - 4 in b and n - 6 in a.
  ASSERT_EQ(cudaMemcpy(b + 3, a + 1, n - 7, cudaMemcpyDeviceToDevice), cudaSuccess);
  std::vector<uint8_t> back(n, 0);
  ASSERT_EQ(cudaMemcpy(back.data(), b + 3, n - 7, cudaMemcpyDeviceToHost), cudaSuccess);
  // back[k] must equal source[k + 1], because the copy out of a began at offset 1.
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + (n - 7), source.begin() + 1));
  // The byte just after the copied range keeps its initial zero, which shows that the last piece
  // did not overrun.
  EXPECT_EQ(back[n - 7], 0);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
}

TEST_F(Runtime, CopiesOutsideLiveAllocationsAreRefusedAndTouchNothing) {
  const size_t n = 64;
  uint8_t* dev = device_alloc<uint8_t>(n);
  uint8_t* freed = device_alloc<uint8_t>(n);
  // Nothing is allocated on the device after this free, so the address stays outside the live
  // allocations while the cases use it.
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  std::vector<uint8_t> pattern(n, 0xAB);
  ASSERT_EQ(cudaMemcpy(dev, pattern.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
  // Twice n, so the host side of each case that uses it is in bounds even at n + 1 bytes or from
  // offset n. What is refused is then the other pointer or range. The fill differs from 0xAB, so
  // leaked device bytes would show.
  std::vector<uint8_t> host(2 * n, 0x5C);

  struct Case {
    const char* what;
    void* dst;
    const void* src;
    size_t count;
    cudaMemcpyKind kind;
  };
  const Case cases[] = {
      {"device range past the end", host.data(), dev, n + 1, cudaMemcpyDeviceToHost},
      {"device range from inside past the end", host.data(), dev + 1, n, cudaMemcpyDeviceToHost},
      {"freed allocation as source", host.data(), freed, 1, cudaMemcpyDeviceToHost},
      {"host memory as device source", host.data(), host.data() + n, 1, cudaMemcpyDeviceToHost},
      {"null device destination", nullptr, host.data(), 1, cudaMemcpyHostToDevice},
      {"null host destination", nullptr, dev, 1, cudaMemcpyDeviceToHost},
      {"device-to-device into a freed buffer", freed, dev, 1, cudaMemcpyDeviceToDevice},
      {"host to device past the end", dev, host.data(), n + 1, cudaMemcpyHostToDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.count, c.kind), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // Host memory is compared after each case; the device buffer is compared once, after the loop.
    EXPECT_EQ(std::vector<uint8_t>(2 * n, 0x5C), host);
  }
  std::vector<uint8_t> back(n, 0);
  ASSERT_EQ(cudaMemcpy(back.data(), dev, n, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, pattern);

  // Kinds 0 to 4 need three bits, so 7 is a value the enum can hold though it names no kind. Both
  // pointers and the size are valid, which leaves the direction as the only error.
  EXPECT_EQ(cudaMemcpy(host.data(), dev, n, static_cast<cudaMemcpyKind>(7)),
            cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

// cudaMemcpyDefault tells device memory by the address. One past an allocation's end, up to the
// next page boundary, is neither inside the allocation nor host memory of the program's.
TEST_F(Runtime, DefaultKindCopiesThatStartPastAnAllocationsEndAreRefusedAndTouchNothing) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<uint8_t> host(page, 0x5C);
  const std::vector<uint8_t> host_before = host;
  // A live allocation to pair with the bad address, so that device-to-device copies have one valid
  // side.
  uint8_t* other = device_alloc<uint8_t>(page);
  const std::vector<uint8_t> other_before(page, 0x3E);
  ASSERT_EQ(cudaMemcpy(other, other_before.data(), page, cudaMemcpyHostToDevice), cudaSuccess);
  for (size_t size : {size_t{10}, size_t{256}, size_t{4000}, size_t{4096}}) {
    uint8_t* dev = device_alloc<uint8_t>(size);
    const std::vector<uint8_t> dev_before(size, 0xAB);
    ASSERT_EQ(cudaMemcpy(dev, dev_before.data(), size, cudaMemcpyHostToDevice), cudaSuccess);
    const uintptr_t end = reinterpret_cast<uintptr_t>(dev) + size;
    // Always beyond end, even when end lies on a page boundary. With 4096-byte pages, an end of
    // 8202 gives 12288, and an end of 8192 also gives 12288, a whole page of gap.
    const uintptr_t next_page = (end / page + 1) * page;
    // The first byte past the end, the next one, the middle of the gap and its last byte.
    for (uintptr_t start : {end, end + 1, (end + next_page) / 2, next_page - 1}) {
      uint8_t* past = reinterpret_cast<uint8_t*>(start);
      // One byte, then all the bytes up to the page boundary. That is at most one page, which is
      // why host and other are a page long.
      for (size_t count : {size_t{1}, size_t(next_page - start)}) {
        struct Case {
          const char* what;
          void* dst;
          const void* src;
        };
        const Case cases[] = {
            {"to host", host.data(), past},
            {"from host", past, host.data()},
            {"to device", other, past},
            {"from device", past, other},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(size) + "-byte allocation, " +
                       std::to_string(start - end) + " bytes past its end, " +
                       std::to_string(count) + " bytes");
          EXPECT_EQ(cudaMemcpy(c.dst, c.src, count, cudaMemcpyDefault), cudaErrorInvalidValue);
          EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
          EXPECT_EQ(host, host_before);
        }
      }
    }
    std::vector<uint8_t> back(size);
    ASSERT_EQ(cudaMemcpy(back.data(), dev, size, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, dev_before);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
  }
  std::vector<uint8_t> back(page);
  ASSERT_EQ(cudaMemcpy(back.data(), other, page, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, other_before);
  EXPECT_EQ(cudaFree(other), cudaSuccess);
}

// An allocation's mapping begins up to a page before its start: what lies there is device memory
// too, yet in no allocation.
TEST_F(Runtime, DefaultKindCopiesThatStartJustBeforeAnAllocationAreRefusedAndTouchNothing) {
  uint8_t* dev = device_alloc<uint8_t>(10);
  const std::vector<uint8_t> host_before(16, 0x5C);
  std::vector<uint8_t> host = host_before;
  // Allocations start on multiples of 256, so 255 bytes back is as far as one can go without
  // reaching the previous such multiple.
  for (size_t before : {size_t{1}, size_t{16}, size_t{255}}) {
    SCOPED_TRACE(std::to_string(before) + " bytes before the start");
    uint8_t* p = dev - before;
    EXPECT_EQ(cudaMemcpy(p, host.data(), 1, cudaMemcpyDefault), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host.data(), p, 1, cudaMemcpyDefault), cudaErrorInvalidValue);
    // Both refused copies leave the same code, so one read clears it for the next round.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(host, host_before);
  }
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

TEST_F(Runtime, FreeAcceptsOnlyAddressesThatAllocationReturned) {
  uint8_t* dev = device_alloc<uint8_t>(16);
  int on_stack = 0;
  // An address inside a live allocation is refused too: only its exact start frees it.
  EXPECT_EQ(cudaFree(dev + 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(&on_stack), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // The refused frees left the allocation alive.
  const uint8_t byte = 42;
  // Writes the last of the 16 bytes, which works only while the whole allocation is still live.
  EXPECT_EQ(cudaMemcpy(dev + 15, &byte, 1, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
  EXPECT_EQ(cudaFree(dev), cudaErrorInvalidValue);
  // Freeing null succeeds but does not clear the error of the double free above, which the next
  // line reads.
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// As the real runtime guarantees, whatever the size.
TEST_F(Runtime, EveryAllocationStartsOnAMultipleOf256) {
  // Sizes just below, at and above 256 and 4096, where rounding would go wrong, along with tiny
  // and large ones.
  for (size_t bytes : {size_t{1}, size_t{3}, size_t{10}, size_t{12}, size_t{96}, size_t{255},
                       size_t{256}, size_t{257}, size_t{4000}, size_t{4096}, size_t{4097},
                       size_t{640 * 480 * 12}, size_t{(1 << 20) + 5}}) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u) << bytes;
    // The whole allocation is usable.
    const std::vector<uint8_t> pattern(bytes, 0x5A);
    std::vector<uint8_t> back(bytes, 0);
    EXPECT_EQ(cudaMemcpy(p, pattern.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(back.data(), p, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, pattern) << bytes;
    EXPECT_EQ(cudaFree(p), cudaSuccess);
  }
  // Starts as a non-null value, so the null checked below must have been written by the call.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  // Rounding this size up would wrap round to a small number, so it must be refused and not
  // granted as a tiny allocation.
  EXPECT_EQ(cudaMalloc(&p, SIZE_MAX), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

TEST_F(Runtime, InvalidConfigurationsAreRefusedAndTheKernelDoesNotRun) {
  unsigned* visits = device_alloc<unsigned>(1);
  const unsigned zero = 0;
  ASSERT_EQ(cudaMemcpy(visits, &zero, sizeof zero, cudaMemcpyHostToDevice), cudaSuccess);
  struct Case {
    const char* what;
    dim3 grid;
    dim3 block;
  };
  // Each case breaks one limit and leaves the rest valid. In the 3-D block every side is allowed
  // by itself, but 32 * 32 * 2 = 2048 exceeds the 1024 threads a block may have.
  const Case cases[] = {
      {"zero blocks", dim3(0), dim3(1)},
      {"zero grid y", dim3(1, 0), dim3(1)},
      {"zero grid z", dim3(1, 1, 0), dim3(1)},
      {"zero threads", dim3(1), dim3(0)},
      {"1025 threads per block", dim3(1), dim3(1025)},
      {"2048 threads in a 3-D block", dim3(1), dim3(32, 32, 2)},
      {"block z beyond 64", dim3(1), dim3(1, 1, 65)},
      {"grid y beyond 65535", dim3(1, 65536), dim3(1)},
      {"grid x beyond 2^31 - 1", dim3(2147483648u), dim3(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(launch_count(c.grid, c.block, visits, 1), cudaErrorInvalidConfiguration);
    // The order matters: peeking leaves the error in place, the first read returns and clears it,
    // and the second finds success.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  // Starts at 1, so the zero expected below can only have come from the device.
  unsigned count = 1;
  ASSERT_EQ(cudaMemcpy(&count, visits, sizeof count, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(count, 0u);

  cudaLaunchConfig_t shared = default_launch(dim3(1), dim3(1));
  shared.dynamicSmemBytes = 1 << 20;
  EXPECT_EQ(cudaLaunchKernelEx(&shared, count_visits, visits, 1), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  // The largest block is accepted.
  EXPECT_EQ(launch_count(dim3(1), dim3(1024), visits, 1), cudaSuccess);
  EXPECT_EQ(cudaFree(visits), cudaSuccess);
}

TEST_F(Runtime, LastErrorIsKeptUntilReadAndSuccessDoesNotClearIt) {
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  // A successful call must not overwrite the stored error.
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST_F(Runtime, LastErrorBelongsToTheHostThread) {
  EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
  // Starts as a code that neither thread produces, so the check fails if the lambda never assigns
  // it. The join comes before the read, so there is no race on it.
  cudaError_t seen_elsewhere = cudaErrorLaunchFailure;
  std::thread([&] { seen_elsewhere = cudaGetLastError(); }).join();
  EXPECT_EQ(seen_elsewhere, cudaSuccess);
  // The other thread's read cleared only its own error, not this one.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

// The last code is unknown, yet within the values that the enum can hold (0 to 1023).
TEST_F(Runtime, StatusTextsAreDistinct) {
  const cudaError_t codes[] = {cudaSuccess,
                               cudaErrorInvalidValue,
                               cudaErrorMemoryAllocation,
                               cudaErrorInvalidConfiguration,
                               cudaErrorInvalidMemcpyDirection,
                               cudaErrorNoDevice,
                               cudaErrorInvalidDevice,
                               cudaErrorInvalidResourceHandle,
                               cudaErrorIllegalAddress,
                               cudaErrorLaunchFailure,
                               static_cast<cudaError_t>(1000)};
  // Equal texts collapse into one entry, so the set is as large as the array only if all of them
  // differ.
  std::set<std::string> texts;
  for (cudaError_t c : codes) texts.insert(cudaGetErrorString(c));
  EXPECT_EQ(texts.size(), std::size(codes));
}

// Each index below N is visited exactly once and nothing past N is touched, for every grid the
// launch-geometry rule gives. The suite runs with 1, 2 and all workers.
TEST_F(Runtime, EveryIndexIsVisitedExactlyOnce) {
  for (int n : {0, 1, 511, 512, 513, 640 * 480, 641 * 480}) {
    SCOPED_TRACE(n);
    const unsigned guard = 64;
    // The 64 extra slots catch writes past n, and they keep the buffer non-empty when n is 0.
    const size_t slots = static_cast<size_t>(n) + guard;
    unsigned* visits = device_alloc<unsigned>(slots);
    std::vector<unsigned> host(slots, 0);
    ASSERT_EQ(cudaMemcpy(visits, host.data(), slots * sizeof(unsigned), cudaMemcpyHostToDevice),
              cudaSuccess);
    // 640 * 480 fills 600 blocks exactly; 641 * 480 = 307680 leaves 480 over, so it takes 601
    // blocks and 32 threads of the last one stay idle.
    const unsigned blocks = blocks_for(static_cast<unsigned>(n), 512);
    const cudaError_t launched = launch_count(dim3(blocks), dim3(512), visits, n);
    // A zero grid is an invalid configuration, as on a GPU.
    EXPECT_EQ(launched, n == 0 ? cudaErrorInvalidConfiguration : cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host.data(), visits, slots * sizeof(unsigned), cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (size_t i = 0; i < slots; ++i) {
      // ASSERT stops at the first wrong slot; EXPECT could print hundreds of thousands of
      // failures.
      ASSERT_EQ(host[i], i < static_cast<size_t>(n) ? 1u : 0u) << "index " << i;
    }
    EXPECT_EQ(cudaFree(visits), cudaSuccess);
    // Drops the error that the zero-block launch leaves behind, which would otherwise fail the
    // next test's SetUp.
    cudaGetLastError();
  }
}

TEST_F(Runtime, ThreeDimensionalLaunchesCoverEveryThreadOnce) {
  // The sides differ within the grid and within the block, so swapped axes would put numbers in
  // the wrong slots. 60 blocks of 64 threads make 3840 slots.
  const dim3 grid(5, 3, 4);
  const dim3 block(8, 4, 2);
  const size_t total = size_t{5} * 3 * 4 * 8 * 4 * 2;
  unsigned* out = device_alloc<unsigned>(total);
  std::vector<unsigned> host(total, 0);
  ASSERT_EQ(cudaMemcpy(out, host.data(), total * sizeof(unsigned), cudaMemcpyHostToDevice),
            cudaSuccess);
  const cudaLaunchConfig_t config = default_launch(grid, block);
  ASSERT_EQ(cudaLaunchKernelEx(&config, record_coordinates, out), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(host.data(), out, total * sizeof(unsigned), cudaMemcpyDeviceToHost),
            cudaSuccess);
  for (size_t i = 0; i < total; ++i) ASSERT_EQ(host[i], i + 1) << "thread " << i;
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST(Geometry, BlocksForRoundsUp) {
  struct Case {
    unsigned n, threads, blocks;
  };
  // The last case guards against overflow: adding 511 to 4294967295 in 32 bits wraps to 510, which
  // would give 0 blocks where 8388608 are needed.
  const Case cases[] = {{0, 512, 0},           {1, 512, 1},           {511, 512, 1},
                        {512, 512, 1},         {513, 512, 2},         {512 * 512, 512, 512},
                        {640 * 480, 512, 600}, {641 * 480, 512, 601}, {4294967295u, 512, 8388608}};
  for (const Case& c : cases) EXPECT_EQ(blocks_for(c.n, c.threads), c.blocks) << c.n;
}

}  // namespace
