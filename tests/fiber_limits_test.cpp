// What cooperating blocks may not do to the process: wait for ever without a word, keep a host
// thread's cancellation from taking effect soundly, run it out of memory mappings, keep the memory
// of their stacks, or leave a forked child stacks it cannot use. ctest runs each test in a
// process of its own, with CPU_RUNTIME_TIMEOUT=1.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device_buffer.h"
#include "gpu_conventions.h"

namespace {

// Thread 0 waits for a flag that nothing sets, through an atomic function or a fenced load.
__global__ void poll_forever(int* flag, int fenced) {
  if (threadIdx.x != 0) {
    __syncthreads();
    return;
  }
  if (fenced) {
    while (*static_cast<volatile int*>(flag) == 0) __threadfence();
  } else {
    while (atomicAdd(flag, 0) == 0) {
    }
  }
}

// Thread 0 waits, through atomicAdd, until the block's last thread has set the flag to `token`.
__global__ void wait_for_last(int* flag, int token) {
  if (threadIdx.x == blockDim.x - 1) {
    atomicExch(flag, token);
    return;
  }
  if (threadIdx.x != 0) return;
  while (atomicAdd(flag, 0) != token) {
  }
}

// Thread 0 waits for a flag, in shared or global memory, through volatile loads alone, which the
// runtime cannot see; the block's last thread sets it if `set`. After a barrier that every thread
// calls first if `cooperating`, which has the block run on fibers.
__global__ void wait_unseen(int* flag, int shared, int cooperating, int set) {
  __shared__ int shared_flag;
  volatile int* f = shared ? &shared_flag : flag;
  if (threadIdx.x == 0) *f = 0;
  if (cooperating) __syncthreads();
  if (threadIdx.x == blockDim.x - 1) {
    if (set) *f = 1;
    return;
  }
  if (threadIdx.x != 0) return;
  while (*f == 0) {
  }
}

// Work that takes about `rounds` ns, whose result the host can check; in memory, so that no
// compiler shortens it.
__device__ unsigned work(unsigned seed, int rounds) {
  volatile unsigned x = seed;
  for (int k = 0; k < rounds; ++k) x = x * 1664525u + 1013904223u;
  return x;
}
unsigned host_work(unsigned seed, int rounds) {
  unsigned x = seed;
  for (int k = 0; k < rounds; ++k) x = x * 1664525u + 1013904223u;
  return x;
}

// Each thread works, between barriers when `cooperating`; out[i] = its result.
__global__ void work_long(unsigned* out, int rounds, int cooperating) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (cooperating) __syncthreads();
  const unsigned x = work(i, rounds);
  if (cooperating) __syncthreads();
  out[i] = x;
}

// values[i] = i + the block's neighbour's index, through shared memory; each thread then prints.
__global__ void barrier_then_print(int* values, int print) {
  __shared__ int staged[1024];
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  staged[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  values[i] = static_cast<int>(i) + staged[(threadIdx.x + 1) % blockDim.x];
  if (print) printf("thread %u\n", i);
}

// After a barrier each thread uses `bytes` of its stack, then writes its sum.
__global__ void deep_after_barrier(int* values, int bytes, int rounds) {
  __syncthreads();
  volatile char* frame = static_cast<volatile char*>(__builtin_alloca(bytes));
  int sum = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < bytes; k += 512) frame[k] = static_cast<char>(k / 512);
    for (int k = 0; k < bytes; k += 512) sum += frame[k];
  }
  values[blockIdx.x * blockDim.x + threadIdx.x] = sum;
}

// What each thread of deep_after_barrier leaves.
int deep_sum(int bytes, int rounds) {
  int sum = 0;
  for (int k = 0; k < bytes; k += 512) sum += static_cast<char>(k / 512);
  return sum * rounds;
}

cudaError_t launch_barrier_then_print(int* values, unsigned blocks, unsigned threads, int print) {
  const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(threads));
  return cudaLaunchKernelEx(&config, barrier_then_print, values, print);
}

// What barrier_then_print leaves.
std::vector<int> expected_values(unsigned blocks, unsigned threads) {
  std::vector<int> v(size_t(blocks) * threads);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int(i) + int((i % threads + 1) % threads);
  return v;
}

// Runs barrier_then_print and says whether it gave the right values.
bool barrier_launch_works(unsigned blocks, unsigned threads) {
  int* values = nullptr;
  if (cudaMalloc(&values, size_t(blocks) * threads * sizeof(int)) != cudaSuccess) return false;
  bool ok = launch_barrier_then_print(values, blocks, threads, 0) == cudaSuccess &&
            cudaDeviceSynchronize() == cudaSuccess;
  std::vector<int> host(size_t(blocks) * threads);
  ok = ok && cudaMemcpy(host.data(), values, host.size() * sizeof(int), cudaMemcpyDeviceToHost) ==
                 cudaSuccess;
  return cudaFree(values) == cudaSuccess && ok && host == expected_values(blocks, threads);
}

size_t memory_mappings() {
  std::ifstream maps("/proc/self/maps");
  size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

size_t max_map_count() {
  std::ifstream f("/proc/sys/vm/max_map_count");
  size_t n = 65530;
  f >> n;
  return n;
}

// Whether a child forked while another thread makes `first_call`, the first runtime call of a
// process, launches, in each of `trials` processes of their own (a process makes its runtime
// once), forking at delays spread over the making. A child caught in the making would wait for
// ever: its alarm ends it.
bool children_forked_while_the_runtime_is_made_work(void (*first_call)(), int trials) {
  for (int trial = 0; trial < trials; ++trial) {
    const pid_t process = fork();
    if (process == -1) return false;
    if (process == 0) {
      std::atomic<bool> started{false};
      std::thread first([&] {
        started = true;
        first_call();
      });
      while (!started) {
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(trial * 3);
      while (std::chrono::steady_clock::now() < until) {
      }
      const pid_t child = fork();
      if (child == 0) {
        alarm(5);
        _exit(barrier_launch_works(4, 64) ? 0 : 10);
      }
      int status = 0;
      const bool ok = child != -1 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                      WEXITSTATUS(status) == 0;
      first.join();
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(process, &status, 0) != process || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return false;
    }
  }
  return true;
}

// First in the file, so that the process running it has not made its runtime yet when the test
// binary runs all its tests in one process.
TEST(FiberLimits, AForkWhileAnotherThreadMakesTheFirstRuntimeCallGivesAWorkingChild) {
  // A call that makes the device, and calls that read the settings before they use it.
  const struct {
    const char* name;
    void (*call)();
  } first_calls[] = {
      {"cudaFree", [] { cudaFree(nullptr); }},
      {"cudaGetDeviceCount",
       [] {
         int count = 0;
         cudaGetDeviceCount(&count);
       }},
      {"cudaPeekAtLastError", [] { cudaPeekAtLastError(); }},
  };
  for (const auto& first : first_calls) {
    SCOPED_TRACE(first.name);
    EXPECT_TRUE(children_forked_while_the_runtime_is_made_work(first.call, 32));
  }
}

TEST(FiberLimits, AThreadThatPollsForEverIsReportedAsATimedOutLaunch) {
  for (const int fenced : {0, 1}) {
    SCOPED_TRACE(fenced ? "fenced loads" : "atomicAdd");
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // A timeout is sticky, as any fault: each poll in a process of its own.
      int* flag = nullptr;
      const int zero = 0;
      testing::internal::CaptureStderr();
      if (cudaMalloc(&flag, sizeof(int)) != cudaSuccess ||
          cudaMemcpy(flag, &zero, sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess) {
        _exit(10);
      }
      const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(64));
      if (cudaLaunchKernelEx(&config, poll_forever, flag, fenced) != cudaSuccess) _exit(11);
      const std::string report = testing::internal::GetCapturedStderr();
      if (report !=
          "cpu runtime: kernel poll_forever, block (0, 0, 0) thread (0, 0, 0): still polling "
          "after 1 s, as long as CPU_RUNTIME_TIMEOUT lets a thread wait; the launch timed out\n") {
        std::fputs(report.c_str(), stderr);
        _exit(12);
      }
      if (cudaDeviceSynchronize() != cudaErrorLaunchTimeout) _exit(13);
      _exit(cudaGetLastError() == cudaErrorLaunchTimeout ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A poll is timed from the start of its launch's wait: a launch that polls the address that an
// earlier launch's thread of the same coordinates polled, longer than the timeout before, is not
// taken for still polling.
TEST(FiberLimits, APollOfALaterLaunchIsTimedFromItsOwnStart) {
  DeviceBuffer<int> flag(std::vector<int>(1, 0));
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(64));
  for (const int token : {1, 2}) {
    if (token == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(cudaLaunchKernelEx(&config, wait_for_last, flag.get(), token), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "launch " << token;
  }
  EXPECT_EQ(flag.read(), std::vector<int>{2});
}

// A wait that the runtime cannot see goes on, as on a GPU, once the block runs on fibers; else,
// or when nothing ever sets the flag, it is reported after the timeout as a hang of the thread
// that waits, and the launch times out.
TEST(FiberLimits, AWaitThroughPlainLoadsGoesOnOrIsReportedAsATimedOutLaunch) {
  const std::string hang =
      "cpu runtime: kernel wait_unseen, block (0, 0, 0) thread (0, 0, 0): still running after "
      "1 s without giving way to the rest of its block, as long as CPU_RUNTIME_TIMEOUT lets a "
      "thread wait; the launch timed out\n";
  const struct {
    int shared, cooperating, set;
    bool goes_on;
  } cases[] = {{1, 1, 1, true},  {0, 1, 1, true},  {1, 1, 0, false}, {0, 1, 0, false},
               {1, 0, 1, false}, {0, 0, 1, false}, {1, 0, 0, false}, {0, 0, 0, false}};
  // Each in a process of its own, since a timeout is sticky; all at once.
  std::vector<pid_t> children;
  for (const auto& c : cases) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      int* flag = nullptr;
      testing::internal::CaptureStderr();
      if (cudaMalloc(&flag, sizeof(int)) != cudaSuccess) _exit(10);
      const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(64));
      if (cudaLaunchKernelEx(&config, wait_unseen, flag, c.shared, c.cooperating, c.set) !=
          cudaSuccess) {
        _exit(11);
      }
      const std::string report = testing::internal::GetCapturedStderr();
      if (report != (c.goes_on ? "" : hang)) {
        std::fputs(report.c_str(), stderr);
        _exit(12);
      }
      const cudaError_t status = c.goes_on ? cudaSuccess : cudaErrorLaunchTimeout;
      if (cudaDeviceSynchronize() != status) _exit(13);
      _exit(cudaGetLastError() == status ? 0 : 14);
    }
    children.push_back(child);
  }
  for (size_t k = 0; k < children.size(); ++k) {
    SCOPED_TRACE("shared " + std::to_string(cases[k].shared) + ", cooperating " +
                 std::to_string(cases[k].cooperating) + ", set " + std::to_string(cases[k].set));
    int status = 0;
    ASSERT_EQ(waitpid(children[k], &status, 0), children[k]);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A kernel whose threads work for longer than the timeout altogether keeps its result: threads of
// a block on fibers are made to give way to each other, and the loop's blocks are each short.
TEST(FiberLimits, ALongKernelUnderAShortTimeoutKeepsItsResult) {
  const struct {
    unsigned blocks, threads;
    int rounds, cooperating;
  } cases[] = {{1, 8, 60'000'000, 1}, {40, 64, 300'000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cooperating ? "on fibers" : "the loop");
    const unsigned n = c.blocks * c.threads;
    DeviceBuffer<unsigned> out(std::vector<unsigned>(n, 0));
    const cudaLaunchConfig_t config = default_launch(dim3(c.blocks), dim3(c.threads));
    ASSERT_EQ(cudaLaunchKernelEx(&config, work_long, out.get(), c.rounds, c.cooperating),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<unsigned> expected(n);
    for (unsigned i = 0; i < n; ++i) expected[i] = host_work(i, c.rounds);
    EXPECT_EQ(out.read(), expected);
  }
}

// A host thread cancelled while its cooperating launch prints from its fibers finishes the
// launch and is cancelled at its next cancellation point after it; every thread can launch
// after it.
void* cancelled_during_launch(void* values) {
  pthread_cancel(pthread_self());  // pending: it acts at the first cancellation point
  launch_barrier_then_print(static_cast<int*>(values), 2, 64, 1);
  cudaDeviceSynchronize();
  static_cast<int*>(values)[0] = -1;  // device memory is host memory here
  pthread_testcancel();
  return nullptr;
}

TEST(FiberLimits, AHostThreadCancelledInACooperatingKernelsPrintfGivesItsTurnBack) {
  DeviceBuffer<int> values(std::vector<int>(128, 0));
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, cancelled_during_launch, values.get()), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  std::vector<int> expected = expected_values(2, 64);
  expected[0] = -1;
  EXPECT_EQ(values.read(), expected);
  EXPECT_TRUE(barrier_launch_works(3, 1024));
}

// Stacks come from one pool for the process: 256 host threads that each launch blocks of 1024
// threads take no more mappings than a few blocks' worth.
void* launch_large_blocks(void* ok) {
  *static_cast<bool*>(ok) = barrier_launch_works(40, 1024);
  return nullptr;
}

TEST(FiberLimits, ManyHostThreadsLaunchingLargeBlocksRunWithinTheMappingLimit) {
  const size_t before = memory_mappings();
  std::vector<pthread_t> threads(256);
  bool ok[256] = {};
  for (size_t t = 0; t < threads.size(); ++t) {
    ASSERT_EQ(pthread_create(&threads[t], nullptr, launch_large_blocks, &ok[t]), 0);
  }
  for (const pthread_t t : threads) pthread_join(t, nullptr);
  for (const bool thread_ok : ok) EXPECT_TRUE(thread_ok);
  EXPECT_TRUE(barrier_launch_works(4096, 1024));
  EXPECT_LT(memory_mappings(), before + max_map_count() / 4);
}

// The memory that a kernel's stacks used is given back once the launch is done.
TEST(FiberLimits, TheMemoryOfTheStacksIsGivenBackAfterTheLaunch) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps the shadow of the stacks' memory";
#endif
  const unsigned blocks = 64, threads = 1024;
  DeviceBuffer<int> values(std::vector<int>(blocks * threads, 0));
  const size_t before = resident_bytes();
  const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(threads));
  const int bytes = 32 * 1024;
  ASSERT_EQ(cudaLaunchKernelEx(&config, deep_after_barrier, values.get(), bytes, 1), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // One block's stacks alone would hold 32 MiB; the pool keeps the top page of each of its
  // (at most 4095) stacks.
  EXPECT_LT(resident_bytes(), before + (20 << 20));
  EXPECT_EQ(values.read(), std::vector<int>(blocks * threads, deep_sum(bytes, 1)));
}

// Every fiber has the same 64 KiB: a frame of 60 KiB fits in each thread of a block.
TEST(FiberLimits, EveryThreadHasTheSameStack) {
  const unsigned threads = 1024;
  DeviceBuffer<int> values(std::vector<int>(threads, 0));
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(threads));
  const int bytes = 60 * 1024;
  ASSERT_EQ(cudaLaunchKernelEx(&config, deep_after_barrier, values.get(), bytes, 1), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(values.read(), std::vector<int>(threads, deep_sum(bytes, 1)));
}

// A thread that works long that deep in its stack is interrupted by the watchdog, whose signal
// then has no room for its frame there: the thread goes on, as if never interrupted.
TEST(FiberLimits, AThreadDeepInItsStackThatRunsLongKeepsItsResult) {
  const unsigned threads = 2;
  DeviceBuffer<int> values(std::vector<int>(threads, 0));
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(threads));
  const int bytes = 61 * 1024, rounds = 1 << 17;  // some 30 ms a thread
  ASSERT_EQ(cudaLaunchKernelEx(&config, deep_after_barrier, values.get(), bytes, rounds),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(values.read(), std::vector<int>(threads, deep_sum(bytes, rounds)));
}

// A child forked after cooperating launches holds none of its parent's stacks, and it and its
// own child can launch cooperating kernels.
TEST(FiberLimits, AForkedChildHasAWorkingRuntimeAndNoneOfItsParentsStacks) {
  ASSERT_TRUE(barrier_launch_works(1, 32));  // the workers and their signal stacks
  const size_t before = memory_mappings();
  ASSERT_TRUE(barrier_launch_works(512, 1024));
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (memory_mappings() > before + 64) _exit(10);
    if (!barrier_launch_works(256, 1024)) _exit(11);
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(barrier_launch_works(256, 1024) ? 0 : 12);
    int status = 0;
    if (waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status)) _exit(13);
    _exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(barrier_launch_works(64, 1024));
}

// A fork while another host thread's cooperating launches run waits for the launch in progress
// and gives the child a runtime that works.
TEST(FiberLimits, AForkWhileAnotherThreadLaunchesGivesAWorkingChild) {
  std::atomic<bool> stop{false};
  std::atomic<bool> launches_ok{true};
  std::thread launcher([&] {
    while (!stop) {
      if (!barrier_launch_works(64, 1024)) launches_ok = false;
    }
  });
  for (int k = 0; k < 5; ++k) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(barrier_launch_works(32, 1024) ? 0 : 10);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  stop = true;
  launcher.join();
  EXPECT_TRUE(launches_ok);
}

}  // namespace
