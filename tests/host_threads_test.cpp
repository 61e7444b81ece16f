// Several host threads using the runtime at once. Their launches and copies go to the one
// default stream in some order, as on a GPU; a call that waits for the device waits for every
// launch in flight, whichever thread made it. Large enough that every launch runs on every
// worker; a hang is caught by the test's timeout.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu_conventions.h"
#include "small_kernels.h"

namespace {

// A part on every worker.
constexpr int kElements = 1 << 22;
constexpr size_t kBytes = kElements * sizeof(int);

// Kernel code is host code under this runtime, so a kernel can tell the test that it has
// started: its first thread runs before the rest of the launch.
__global__ void set_to_announcing(int* values, int value, std::atomic<int>* started, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i == 0) started->store(value);
  if (static_cast<int>(i) >= N) return;
  values[i] = value;
}

__global__ void add_one_to(int* out, const int* in, std::atomic<int>* started, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i == 0) started->store(1);
  if (static_cast<int>(i) >= N) return;
  out[i] = in[i] + 1;
}

// Adds one to every element; the first thread announces that the kernel has started and holds
// the launch until it is released.
__global__ void add_one_when_released(int* values, std::atomic<int>* started,
                                      const std::atomic<bool>* release, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i == 0) {
    started->store(1);
    while (!release->load()) {
    }
  }
  if (static_cast<int>(i) >= N) return;
  values[i] += 1;
}

const cudaLaunchConfig_t kConfig = default_launch(dim3(blocks_for(kElements, 256)), dim3(256));

int* device_ints() {
  int* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, kBytes), cudaSuccess);
  return p;
}

// The first status of a run of calls that is not success.
void keep_first_failure(cudaError_t& first, cudaError_t status) {
  if (first == cudaSuccess) first = status;
}

class HostThreads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

TEST_F(HostThreads, LaunchesFromSeveralThreadsAtOnceAllRunInFull) {
  constexpr int kThreads = 4;
  constexpr int kLaunches = 4;
  struct Outcome {
    cudaError_t first_failure = cudaSuccess;
    size_t wrong = 0;
  };
  std::vector<Outcome> outcomes(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Outcome& o = outcomes[t];
      int* values = device_ints();
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      keep_first_failure(o.first_failure,
                         cudaLaunchKernelEx(&kConfig, set_to, values, 100 * t, kElements));
      for (int k = 0; k < kLaunches; ++k) {
        keep_first_failure(o.first_failure,
                           cudaLaunchKernelEx(&kConfig, add, values, 1, kElements));
      }
      std::vector<int> host(kElements);
      keep_first_failure(o.first_failure,
                         cudaMemcpy(host.data(), values, kBytes, cudaMemcpyDeviceToHost));
      o.wrong = kElements - std::count(host.begin(), host.end(), 100 * t + kLaunches);
      keep_first_failure(o.first_failure, cudaFree(values));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(outcomes[t].first_failure, cudaSuccess);
    EXPECT_EQ(outcomes[t].wrong, 0u) << "elements that missed a launch";
  }
}

// In each round a kernel sets every element to the round's number, and the copy is made once it
// has started, so the copy must wait for it; the next round's launch comes after the copy. Each
// copy sees its round's number everywhere.
TEST_F(HostThreads, ACopyDuringAnotherThreadsKernelSeesItsWholeResult) {
  constexpr int kRounds = 8;
  int* values = device_ints();
  std::atomic<int> started{0};
  std::atomic<int> copied{0};
  cudaError_t launch_failure = cudaSuccess;
  std::thread launcher([&] {
    for (int round = 1; round <= kRounds; ++round) {
      while (copied.load() < round - 1) std::this_thread::yield();
      const cudaError_t launched =
          cudaLaunchKernelEx(&kConfig, set_to_announcing, values, round, &started, kElements);
      keep_first_failure(launch_failure, launched);
      // A kernel that will not run must not leave the copy waiting for it.
      if (launched != cudaSuccess) started.store(round);
    }
  });
  std::vector<int> host(kElements);
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    while (started.load() < round) std::this_thread::yield();
    EXPECT_EQ(cudaMemcpy(host.data(), values, kBytes, cudaMemcpyDeviceToHost), cudaSuccess);
    copied.store(round);
    EXPECT_EQ(std::count(host.begin(), host.end(), round), kElements) << "a torn copy";
  }
  launcher.join();
  EXPECT_EQ(launch_failure, cudaSuccess);
  EXPECT_EQ(cudaFree(values), cudaSuccess);
}

// The free comes once the kernel has started, so it is ordered after the launch and must wait
// for it: the kernel reads the whole of its input, and nothing faults.
TEST_F(HostThreads, AFreeDuringAnotherThreadsKernelWaitsForIt) {
  int* in = device_ints();
  int* out = device_ints();
  ASSERT_EQ(cudaLaunchKernelEx(&kConfig, set_to, in, 41, kElements), cudaSuccess);
  testing::internal::CaptureStderr();
  std::atomic<int> started{0};
  std::atomic<bool> returned{false};
  cudaError_t freed = cudaErrorInvalidValue;
  std::thread freer([&] {
    while (started.load() == 0 && !returned.load()) std::this_thread::yield();
    freed = cudaFree(in);
  });
  EXPECT_EQ(cudaLaunchKernelEx(&kConfig, add_one_to, out, in, &started, kElements), cudaSuccess);
  returned.store(true);
  freer.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(freed, cudaSuccess);
  std::vector<int> host(kElements);
  EXPECT_EQ(cudaMemcpy(host.data(), out, kBytes, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::count(host.begin(), host.end(), 42), kElements);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A host thread that copies the device's result back; a cancellation takes effect at the first
// cancellation point after the copy.
struct Copier {
  const int* values;
  std::vector<int> host = std::vector<int>(kElements);
  std::atomic<pid_t> tid{0};
  cudaError_t status = cudaErrorInvalidValue;
};

void* copy_then_test_cancel(void* arg) {
  Copier& c = *static_cast<Copier*>(arg);
  c.tid.store(gettid());
  c.status = cudaMemcpy(c.host.data(), c.values, kBytes, cudaMemcpyDeviceToHost);
  pthread_testcancel();
  return nullptr;
}

// Whether the thread is asleep, from the state in /proc.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && line.compare(end_of_name, 3, ") S") == 0;
}

// The copier waits for its turn behind another thread's launch, and is cancelled there: the only
// place it sleeps. The wait is not a cancellation point, so the copier keeps its turn, makes the
// copy once the launch is done and is cancelled after it; the device goes on for every thread.
TEST_F(HostThreads, AThreadCancelledWhileItWaitsForItsTurnLeavesTheDeviceWorking) {
  int* values = device_ints();
  ASSERT_EQ(cudaLaunchKernelEx(&kConfig, set_to, values, 7, kElements), cudaSuccess);
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  cudaError_t launched = cudaErrorInvalidValue;
  std::thread launcher([&] {
    launched =
        cudaLaunchKernelEx(&kConfig, add_one_when_released, values, &started, &release, kElements);
  });
  while (started.load() == 0) std::this_thread::yield();
  Copier copier;
  copier.values = values;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, copy_then_test_cancel, &copier), 0);
  while (copier.tid.load() == 0 || !asleep(copier.tid.load())) std::this_thread::yield();
  EXPECT_EQ(pthread_cancel(thread), 0);
  release.store(true);
  launcher.join();
  void* result = nullptr;
  EXPECT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(launched, cudaSuccess);
  EXPECT_EQ(copier.status, cudaSuccess);
  EXPECT_EQ(std::count(copier.host.begin(), copier.host.end(), 8), kElements);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaLaunchKernelEx(&kConfig, add, values, 1, kElements), cudaSuccess);
  std::vector<int> host(kElements);
  EXPECT_EQ(cudaMemcpy(host.data(), values, kBytes, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::count(host.begin(), host.end(), 9), kElements);
  EXPECT_EQ(cudaFree(values), cudaSuccess);
}

}  // namespace
