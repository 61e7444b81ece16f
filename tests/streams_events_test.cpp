// Streams and events: work on every kind of stream in its order, host functions and callbacks
// in stream order and what they may call, timing that means what it says, and handles made,
// used and destroyed from several host threads at once.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "device_buffer.h"
#include "gpu_conventions.h"

namespace {

// Each thread appends a step: out[i] = out[i] * 10 + step, so the order of launches shows.
__global__ void append_step(unsigned* out, unsigned step, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] = out[i] * 10 + step;
}

__global__ void write_through_null(int* p) { p[threadIdx.x] = 1; }

// Work that takes a measurable while: each thread runs a dependent chain of `rounds` steps.
__global__ void spin(unsigned* out, unsigned rounds) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned x = i;
  for (unsigned k = 0; k < rounds; ++k) x = x * 1664525u + 1013904223u;
  out[i] = x;
}

cudaError_t launch_step(cudaStream_t stream, unsigned* out, unsigned step, int n) {
  cudaLaunchConfig_t config = default_launch(blocks_for(n, 128), 128);
  config.stream = stream;
  return cudaLaunchKernelEx(&config, append_step, out, step, n);
}

class StreamsEvents : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cudaGetLastError(), cudaSuccess); }
};

// Launches on created, non-blocking and special streams, interleaved: each runs once, in the
// order submitted.
TEST_F(StreamsEvents, WorkOnEveryKindOfStreamRunsInOrder) {
  cudaStream_t plain = nullptr;
  cudaStream_t non_blocking = nullptr;
  cudaStream_t high = nullptr;
  ASSERT_EQ(cudaStreamCreate(&plain), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&non_blocking, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithPriority(&high, cudaStreamDefault, -5), cudaSuccess);
  unsigned flags = 9;
  int priority = 9;
  int least = 9;
  int greatest = 9;
  ASSERT_EQ(cudaStreamGetFlags(non_blocking, &flags), cudaSuccess);
  EXPECT_EQ(flags, unsigned{cudaStreamNonBlocking});
  ASSERT_EQ(cudaStreamGetFlags(cudaStreamPerThread, &flags), cudaSuccess);
  EXPECT_EQ(flags, unsigned{cudaStreamDefault});
  ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
  ASSERT_EQ(cudaStreamGetPriority(high, &priority), cudaSuccess);
  EXPECT_EQ(least, 0);
  EXPECT_EQ(greatest, 0);
  EXPECT_EQ(priority, 0);  // clamped to the device's one priority

  const int n = 100000;
  unsigned* out = device_zeros<unsigned>(n);
  const cudaStream_t order[] = {
      plain, nullptr, non_blocking, cudaStreamLegacy, high, cudaStreamPerThread, plain};
  unsigned step = 0;
  unsigned want = 0;
  for (cudaStream_t s : order) {
    ++step;
    want = want * 10 + step;
    ASSERT_EQ(launch_step(s, out, step, n), cudaSuccess);
    ASSERT_EQ(cudaStreamQuery(s), cudaSuccess);
  }
  for (cudaStream_t s : order) ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  std::vector<unsigned> back(n);
  ASSERT_EQ(cudaMemcpy(back.data(), out, n * sizeof(unsigned), cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(std::count(back.begin(), back.end(), want), n);
  for (cudaStream_t s : {plain, non_blocking, high}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  // A launch on a stream once destroyed is refused and does not run.
  EXPECT_EQ(launch_step(plain, out, 9, n), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaMemcpy(back.data(), out, sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[0], want);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

struct HostLog {
  std::vector<int> steps;
  std::vector<cudaError_t> statuses;
  unsigned* device = nullptr;
};

// Host functions and callbacks run in stream order, between the kernels around them; calls
// into the runtime from one are refused without a hang, and leave the caller's last error as
// it was.
TEST_F(StreamsEvents, HostFunctionsRunInStreamOrderAndMayNotCallTheRuntime) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  HostLog log;
  log.device = device_zeros<unsigned>(1);
  const auto note = [](void* p) {
    HostLog& l = *static_cast<HostLog*>(p);
    l.steps.push_back(static_cast<int>(l.steps.size()) + 1);
    void* memory = nullptr;
    unsigned value = 0;
    l.statuses.push_back(cudaMalloc(&memory, 16));
    l.statuses.push_back(cudaMemcpy(&value, l.device, sizeof value, cudaMemcpyDeviceToHost));
    l.statuses.push_back(cudaStreamSynchronize(nullptr));
    l.statuses.push_back(cudaDeviceReset());
  };
  const auto called_back = [](cudaStream_t, cudaError_t status, void* p) {
    HostLog& l = *static_cast<HostLog*>(p);
    l.steps.push_back(-static_cast<int>(l.steps.size()) - 1);
    l.statuses.push_back(status);
  };
  ASSERT_EQ(launch_step(stream, log.device, 1, 1), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(stream, note, &log), cudaSuccess);
  ASSERT_EQ(cudaStreamAddCallback(stream, called_back, &log, 0), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(cudaStreamLegacy, note, &log), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(log.steps, (std::vector<int>{1, -2, 3}));
  const cudaError_t refused = cudaErrorNotPermitted;
  EXPECT_EQ(log.statuses, (std::vector<cudaError_t>{refused, refused, refused, refused, cudaSuccess,
                                                    refused, refused, refused, refused}));
  // The device works on after them.
  unsigned value = 0;
  ASSERT_EQ(cudaMemcpy(&value, log.device, sizeof value, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(cudaFree(log.device), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// A host function that a host thread runs while another cancels it, or that ends its thread.
struct HostRun {
  bool ends_thread = false;
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};  // the cancellation has been asked for
  std::atomic<bool> finished{false};
};

void CUDART_CB host_run(void* p) {
  HostRun& run = *static_cast<HostRun*>(p);
  run.started = true;
  if (run.ends_thread) pthread_exit(nullptr);
  // A cancellation point, reached once the thread is asked to be cancelled, however late the
  // asking thread gets to it.
  while (!run.cancelled.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run.finished = true;
}

void* submit_host_run(void* p) {
  cudaLaunchHostFunc(nullptr, host_run, p);
  pthread_testcancel();
  return nullptr;
}

// A host thread cancelled while its host function runs, or one whose host function ends the
// thread, never keeps the stream from the others: the cancellation waits for the function's
// end, and a thread that ends gives its turn back.
TEST_F(StreamsEvents, ACancelledOrEndingThreadInAHostFunctionDoesNotStallTheStream) {
  for (const bool ends_thread : {false, true}) {
    HostRun run;
    run.ends_thread = ends_thread;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, submit_host_run, &run), 0);
    while (!run.started.load()) std::this_thread::yield();
    if (!ends_thread) {
      ASSERT_EQ(pthread_cancel(thread), 0);
      run.cancelled = true;
    }
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, ends_thread ? nullptr : PTHREAD_CANCELED) << ends_thread;
    EXPECT_EQ(run.finished.load(), !ends_thread);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << ends_thread;
    unsigned* one = device_zeros<unsigned>(1);
    EXPECT_EQ(launch_step(nullptr, one, 3, 1), cudaSuccess);
    unsigned back = 0;
    EXPECT_EQ(cudaMemcpy(&back, one, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, 3u);
    EXPECT_EQ(cudaFree(one), cudaSuccess);
  }
}

// Behind a kernel's fault that nothing has reported yet, a callback is told the fault, and a
// host function, which could not be, does not run, as a kernel does not.
TEST_F(StreamsEvents, AfterAFaultCallbacksGetItAndHostFunctionsDoNotRun) {
  HostLog log;
  const cudaLaunchConfig_t one = default_launch(1, 1);
  ASSERT_EQ(cudaLaunchKernelEx(&one, write_through_null, static_cast<int*>(nullptr)), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(
                nullptr, [](void* p) { static_cast<HostLog*>(p)->steps.push_back(1); }, &log),
            cudaSuccess);
  ASSERT_EQ(cudaStreamAddCallback(
                nullptr,
                [](cudaStream_t, cudaError_t status, void* p) {
                  static_cast<HostLog*>(p)->statuses.push_back(status);
                },
                &log, 0),
            cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaErrorIllegalAddress);
  EXPECT_TRUE(log.steps.empty());
  EXPECT_EQ(log.statuses, std::vector<cudaError_t>{cudaErrorIllegalAddress});
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
}

// The time between two records is the time of the work between them: more than nothing, and
// no more than the wall time around both.
TEST_F(StreamsEvents, ElapsedTimeIsTheWorkBetweenTheRecords) {
  cudaStream_t stream = nullptr;
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
  cudaEvent_t blocking = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&blocking, cudaEventBlockingSync), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);  // never recorded: nothing to wait for
  const unsigned threads = 4096;
  unsigned* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, threads * sizeof(unsigned)), cudaSuccess);
  const auto wall_start = std::chrono::steady_clock::now();
  ASSERT_EQ(cudaEventRecord(start, stream), cudaSuccess);
  cudaLaunchConfig_t config = default_launch(threads / 256, 256);
  config.stream = stream;
  ASSERT_EQ(cudaLaunchKernelEx(&config, spin, out, 20000u), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(stop, stream), cudaSuccess);
  ASSERT_EQ(cudaEventRecordWithFlags(blocking, nullptr, cudaEventRecordDefault), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(nullptr, stop, 0), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(blocking), cudaSuccess);
  const float wall =
      std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - wall_start)
          .count();
  EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);
  float ms = -1;
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, wall);
  float back = 0;
  ASSERT_EQ(cudaEventElapsedTime(&back, stop, start), cudaSuccess);
  EXPECT_EQ(back, -ms);
  for (cudaEvent_t e : {start, stop, blocking}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

// Eight host threads make streams and events, launch and record on them, and then all try to
// destroy every handle that any of them made: each handle is distinct and destroyed exactly
// once, every other attempt finds it invalid, and every launch ran.
TEST_F(StreamsEvents, HandlesFromEightThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  constexpr int n = 256;
  unsigned* out = device_zeros<unsigned>(kThreads * n);
  std::mutex made_lock;
  std::vector<cudaStream_t> streams;
  std::vector<cudaEvent_t> events;
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  const auto check = [&](cudaError_t status) {
    if (status != cudaSuccess) failures++;
  };
  const auto make = [&](int t) {
    unsigned* mine = out + t * n;
    for (int k = 0; k < kEach; ++k) {
      cudaStream_t s = nullptr;
      cudaEvent_t start = nullptr;
      cudaEvent_t stop = nullptr;
      check(cudaStreamCreateWithFlags(&s, k % 2 == 0 ? cudaStreamDefault : cudaStreamNonBlocking));
      check(cudaEventCreate(&start));
      check(cudaEventCreateWithFlags(&stop, k % 3 == 0 ? cudaEventDisableTiming : 0));
      check(cudaEventRecord(start, s));
      check(launch_step(s, mine, 1, n));
      check(cudaEventRecord(stop, s));
      check(cudaStreamWaitEvent(cudaStreamPerThread, stop));
      check(cudaEventSynchronize(stop));
      float ms = 0;
      const cudaError_t timed = cudaEventElapsedTime(&ms, start, stop);
      check(k % 3 == 0 ? (timed == cudaErrorInvalidResourceHandle ? cudaSuccess : timed) : timed);
      check(cudaStreamSynchronize(s));
      cudaGetLastError();
      std::lock_guard<std::mutex> lock(made_lock);
      streams.push_back(s);
      events.push_back(start);
      events.push_back(stop);
    }
  };
  std::vector<std::map<void*, int>> destroyed(kThreads);
  const auto destroy_all = [&](int t) {
    for (cudaStream_t s : streams) {
      const cudaError_t status = cudaStreamDestroy(s);
      if (status == cudaSuccess) destroyed[t][s]++;
      if (status != cudaSuccess && status != cudaErrorInvalidResourceHandle) failures++;
    }
    for (cudaEvent_t e : events) {
      const cudaError_t status = cudaEventDestroy(e);
      if (status == cudaSuccess) destroyed[t][e]++;
      if (status != cudaSuccess && status != cudaErrorInvalidResourceHandle) failures++;
    }
    cudaGetLastError();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      make(t);
      // Every thread destroys only once all have made theirs, so that they race for each one.
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      destroy_all(t);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::map<void*, int> total;
  for (const auto& per_thread : destroyed) {
    for (const auto& [handle, times] : per_thread) total[handle] += times;
  }
  EXPECT_EQ(total.size(), size_t{kThreads * kEach * 3});
  for (const auto& [handle, times] : total) EXPECT_EQ(times, 1) << handle;
  std::vector<unsigned> back(kThreads * n);
  ASSERT_EQ(cudaMemcpy(back.data(), out, back.size() * sizeof(unsigned), cudaMemcpyDeviceToHost),
            cudaSuccess);
  // Each element got one step of 1 per round: a decimal number of kEach ones, mod 2^32.
  unsigned want = 0;
  for (int k = 0; k < kEach; ++k) want = want * 10 + 1;
  EXPECT_EQ(std::count(back.begin(), back.end(), want), kThreads * n);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

}  // namespace
