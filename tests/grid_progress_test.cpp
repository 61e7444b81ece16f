// Blocks that wait for later blocks of their grid: a GPU runs every block of a grid it holds at
// once (multiProcessorCount x maxBlocksPerMultiProcessor), so such a wait ends there; beyond that
// it promises nothing, and the wait is reported as a timed-out launch. ctest runs each test in a
// process of its own, with CPU_RUNTIME_TIMEOUT=1, so that a wait that does not end fails soon.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "gpu_conventions.h"

namespace {

// How the waiting threads poll the count of blocks that have arrived.
enum Wait : int {
  kAtomic,  // atomicAdd(count, 0)
  kFenced,  // volatile loads with __threadfence() between them
  kPlain,   // volatile loads alone, which the runtime cannot see
};

// The last thread of each block counts its block in `arrived`; thread 0 of block 0, or of every
// block if `every`, then waits until every block of the grid has, and stores the count it saw in
// seen[block]. After a barrier that every thread calls first if `cooperating`, which has the
// block run on fibers.
__global__ void wait_for_later_blocks(unsigned* arrived, unsigned* seen, int wait, int every,
                                      int cooperating) {
  if (cooperating) __syncthreads();
  if (threadIdx.x == blockDim.x - 1) atomicAdd(arrived, 1u);
  if (threadIdx.x != 0 || (!every && blockIdx.x != 0)) return;
  volatile unsigned* count = arrived;
  unsigned now = 0;
  switch (wait) {
    case kAtomic:
      while ((now = atomicAdd(arrived, 0u)) != gridDim.x) {
      }
      break;
    case kFenced:
      while ((now = *count) != gridDim.x) __threadfence();
      break;
    default:
      while ((now = *count) != gridDim.x) {
      }
      break;
  }
  seen[blockIdx.x] = now;
}

// The blocks that the device reports it holds at once.
unsigned resident_blocks() {
  cudaDeviceProp p = {};
  EXPECT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  return unsigned(p.multiProcessorCount * p.maxBlocksPerMultiProcessor);
}

const char* wait_name(int wait) {
  return wait == kAtomic ? "atomicAdd" : wait == kFenced ? "fenced loads" : "plain loads";
}

// Block 0 waiting for the last block, and every block waiting for all (a barrier of the whole
// grid), in a grid the device holds at once: each wait ends, as on a GPU, whatever the number of
// workers, with the blocks on fibers. (A wait through plain loads goes on once the watchdog has
// found it, after 5 to 10 ms: every block waiting so would take a good part of the timeout.)
TEST(GridProgress, BlocksThatWaitForLaterBlocksOfAGridTheDeviceHoldsAtOnceGoOn) {
#if defined(__SANITIZE_THREAD__)
  // Any grid up to that size: ThreadSanitizer's threads and fibers start so slowly that block 0
  // would wait for fourteen others longer than the timeout.
  const unsigned blocks = std::min(resident_blocks(), 4u);
#else
  const unsigned blocks = resident_blocks();
#endif
  const struct {
    int wait, every;
    unsigned threads;
  } cases[] = {{kAtomic, 0, 64}, {kAtomic, 1, 64},   {kFenced, 0, 64},  {kFenced, 1, 64},
               {kPlain, 0, 64},  {kAtomic, 0, 1024}, {kFenced, 0, 256}, {kAtomic, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(wait_name(c.wait)) + (c.every ? ", every block" : ", block 0") +
                 ", " + std::to_string(c.threads) + " threads");
#if defined(__SANITIZE_THREAD__)
    // A volatile load of what another processor thread's atomic function writes is a data race to
    // ThreadSanitizer, as it is to C++; and there the watchdog, which a wait through plain loads
    // needs, is not built. A block of 1024 threads there takes about the timeout to start its
    // fibers.
    if (c.wait != kAtomic || c.threads > 64) continue;
#endif
    DeviceBuffer<unsigned> arrived(std::vector<unsigned>(1, 0));
    DeviceBuffer<unsigned> seen(std::vector<unsigned>(blocks, 0));
    const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(c.threads));
    ASSERT_EQ(cudaLaunchKernelEx(&config, wait_for_later_blocks, arrived.get(), seen.get(), c.wait,
                                 c.every, 1),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<unsigned> expected(blocks, 0);
    for (unsigned b = 0; b < blocks; ++b) expected[b] = b == 0 || c.every ? blocks : 0;
    EXPECT_EQ(seen.read(), expected);
    EXPECT_EQ(arrived.read(), std::vector<unsigned>{blocks});
  }
}

// Beyond the blocks the device holds at once a GPU promises no such wait an end, and a block that
// runs as the loop cannot give way to the blocks after it: the wait is reported after the
// timeout, naming the waiting thread, and the launch times out.
TEST(GridProgress, AWaitBeyondTheBlocksTheDeviceHoldsAtOnceOrInTheLoopTimesOut) {
  const std::string head =
      "cpu runtime: kernel wait_for_later_blocks, block (0, 0, 0) thread (0, 0, 0): still ";
  const std::string tail =
      ", as long as CPU_RUNTIME_TIMEOUT lets a thread wait; the launch timed out\n";
  const std::string polling = head + "polling after 1 s" + tail;
  // The grid: times the blocks the device holds at once, plus more.
  const struct {
    const char* name;
    int wait, cooperating;
    unsigned times, more;
    std::string report;
  } cases[] = {
      {"atomicAdd, one block more", kAtomic, 1, 1, 1, polling},
      {"fenced loads, one block more", kFenced, 1, 1, 1, polling},
      {"atomicAdd, twice as many", kAtomic, 1, 2, 0, polling},
#if !defined(__SANITIZE_THREAD__)  // whose watchdog, which finds the loop's hang, is not built
      {"plain loads in the loop", kPlain, 0, 1, 0,
       head + "running after 1 s without giving way to the rest of its block" + tail},
#endif
  };
  // Each in a process of its own, since a timeout is sticky; all at once. The device is asked in
  // the child: a fork while the runtime's threads start could leave the child a sanitizer's lock
  // that one of them held.
  std::vector<pid_t> children;
  for (const auto& c : cases) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      const unsigned blocks = c.times * resident_blocks() + c.more;
      unsigned* arrived = device_zeros<unsigned>(1);
      unsigned* seen = device_zeros<unsigned>(blocks);
      testing::internal::CaptureStderr();
      const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(64));
      if (cudaLaunchKernelEx(&config, wait_for_later_blocks, arrived, seen, c.wait, 0,
                             c.cooperating) != cudaSuccess) {
        _exit(11);
      }
      const std::string report = testing::internal::GetCapturedStderr();
      if (report != c.report) {
        std::fputs(report.c_str(), stderr);
        _exit(12);
      }
      if (cudaDeviceSynchronize() != cudaErrorLaunchTimeout) _exit(13);
      _exit(cudaGetLastError() == cudaErrorLaunchTimeout ? 0 : 14);
    }
    children.push_back(child);
  }
  for (size_t k = 0; k < children.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    int status = 0;
    ASSERT_EQ(waitpid(children[k], &status, 0), children[k]);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
