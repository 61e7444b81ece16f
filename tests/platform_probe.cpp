// Puts the runtime in situations that a process meets beyond plain launches and copies: fork,
// threads that cannot be created, calls made while the process exits, signals that kernels did
// not cause and a kernel that overflows its stack. argv[1] names the situation; the probe
// prints what it saw, one plain line a fact ("<call> <status>" for a runtime call), and ends
// with status 0 unless a step found something wrong.
#include <cuda_runtime.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu_conventions.h"
#include "small_kernels.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Enough kernel threads for a part on every worker.
constexpr int kLarge = 1 << 22;

// Each thread's frame is larger than any thread's stack. The thread's index picks the byte it
// uses, so that the compiler keeps the whole frame (of bytes at constant offsets it would keep
// only those).
template <size_t Bytes>
__global__ void overflow_stack(int* values, int N) {
  volatile char frame[Bytes];
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  frame[i % Bytes] = 1;
  if (static_cast<int>(i) >= N) return;
  values[i] = frame[i % Bytes];
}

cudaError_t report(const char* call, cudaError_t status) {
  std::printf("%s %d\n", call, status);
  return status;
}

int* device_ints(int n) {
  int* p = nullptr;
  report("cudaMalloc", cudaMalloc(&p, n * sizeof(int)));
  return p;
}

cudaLaunchConfig_t launch_for(int n) { return default_launch(dim3(blocks_for(n, 256)), dim3(256)); }

cudaError_t launch_set(int* values, int value, int n) {
  const cudaLaunchConfig_t config = launch_for(n);
  return cudaLaunchKernelEx(&config, set_to, values, value, n);
}

cudaError_t launch_add(int* values, int amount, int n) {
  const cudaLaunchConfig_t config = launch_for(n);
  return cudaLaunchKernelEx(&config, add, values, amount, n);
}

// Whether the copy back succeeds and every element holds `value`.
bool holds(const int* values, int n, int value) {
  std::vector<int> host(n, value + 1);
  if (cudaMemcpy(host.data(), values, n * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess) {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [&](int v) { return v == value; });
}

void say(const char* fact) { std::printf("%s\n", fact); }

void say_result(bool right) { say(right ? "result right" : "result wrong"); }

// A large launch, so that the workers exist before what the mode does next.
int* busy_device() {
  int* values = device_ints(kLarge);
  report("launch", launch_set(values, 1, kLarge));
  return values;
}

std::string how_it_ended(int status) {
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended oddly";
}

// A child with runtime calls sees its parent's device memory as it was at the fork, and has
// launches and copies of its own: 0 when all is right, 1 when a launch or the synchronisation
// failed, 2 when a copy failed or gave a wrong result.
int child_with_runtime_calls(int* values) {
  if (!holds(values, kLarge, 7)) return 2;
  if (launch_add(values, 1, kLarge) != cudaSuccess) return 1;
  if (!holds(values, kLarge, 8)) return 2;
  return cudaDeviceSynchronize() == cudaSuccess ? 0 : 1;
}

pid_t fork_child(int (*child)(int*), int* values) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) std::exit(child(values));
  return pid;
}

std::string wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "not waited for";
  return how_it_ended(status);
}

int forked_children() {
  int* values = device_ints(kLarge);
  report("launch", launch_set(values, 7, kLarge));
  const pid_t quiet = fork_child([](int*) { return 0; }, values);
  const pid_t busy = fork_child(child_with_runtime_calls, values);
  std::printf("child without runtime calls %s\n", wait_child(quiet).c_str());
  std::printf("child with runtime calls %s\n", wait_child(busy).c_str());
  // The child's launch changed its own copy of the memory only.
  say_result(holds(values, kLarge, 7));
  report("launch", launch_add(values, 2, kLarge));
  say_result(holds(values, kLarge, 9));
  return 0;
}

void* do_nothing(void*) { return nullptr; }

// Whether a thread can be created now; one that is created is joined at once.
bool thread_creation_works() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, do_nothing, nullptr) != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

// The first launch that needs workers comes when no thread can be created: it must run on the
// threads there are. A launch of this size needs several workers; a copy of it stays on the
// calling thread.
int launch_without_workers(bool (*prevent_threads)()) {
  if (kSanitized) {
    say("skip: a sanitizer's own memory needs the address space and mappings this takes away");
    return 0;
  }
  const int n = 1 << 20;
  int* values = device_ints(n);
  std::vector<int> host(n);  // made now: later there may be no memory for it
  std::fflush(stdout);
  if (!prevent_threads()) return 0;
  if (thread_creation_works()) {
    say("a thread could still be created");
    return 1;
  }
  say("no thread can be created");
  report("launch", launch_set(values, 5, n));
  report("cudaMemcpy", cudaMemcpy(host.data(), values, n * sizeof(int), cudaMemcpyDeviceToHost));
  say_result(std::all_of(host.begin(), host.end(), [](int v) { return v == 5; }));
  return 0;
}

size_t default_thread_stack() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

// An address-space limit a little above what the process uses leaves no room for a thread's
// stack.
bool limit_address_space() {
  constexpr size_t kRoom = size_t{2} << 20;
  if (default_thread_stack() <= kRoom) {
    say("skip: thread stacks fit in the room the address-space limit leaves");
    return false;
  }
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + kRoom;
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    say("setrlimit failed");
    return false;
  }
  return true;
}

// Allocations until the process may make no more mappings; a thread needs some for its stack.
bool use_up_mappings() {
  constexpr long kMostMappings = 100000;
  long most = 0;
  std::ifstream("/proc/sys/vm/max_map_count") >> most;
  if (most <= 0 || most > kMostMappings) {
    say("skip: this machine allows too many mappings to use them up quickly");
    return false;
  }
  std::vector<void*> hoard;
  hoard.reserve(most);
  void* p = nullptr;
  while (hoard.size() < hoard.capacity() && cudaMalloc(&p, 1) == cudaSuccess) hoard.push_back(p);
  report("cudaMalloc", cudaGetLastError());
  return true;
}

int limited_address_space() { return launch_without_workers(limit_address_space); }
int exhausted_mappings() { return launch_without_workers(use_up_mappings); }

// What a global object's destructor does at exit. The object is constructed before main, so it
// is destroyed after everything that the runtime made during the run.
void (*at_exit)() = nullptr;
int* exit_values = nullptr;
struct AtExit {
  ~AtExit() {
    if (at_exit != nullptr) at_exit();
  }
} run_at_exit;

void free_at_exit() { report("cudaFree at exit", cudaFree(exit_values)); }

void launch_at_exit() {
  report("launch at exit", launch_add(exit_values, 1, kLarge));
  std::vector<int> host(kLarge);
  const cudaError_t copied =
      report("cudaMemcpy at exit",
             cudaMemcpy(host.data(), exit_values, kLarge * sizeof(int), cudaMemcpyDeviceToHost));
  if (copied != cudaSuccess) {
    say("nothing copied");
    return;
  }
  say_result(std::all_of(host.begin(), host.end(), [](int v) { return v == 2; }));
}

int free_in_destructor() {
  exit_values = busy_device();
  at_exit = free_at_exit;
  return 0;
}

int launch_in_destructor() {
  exit_values = busy_device();
  at_exit = launch_at_exit;
  return 0;
}

// Main returns while another thread launches and copies in a loop; the last destructor waits
// for two more of its rounds, so that some of its calls come after everything else is torn down.
// A copy that succeeds must still be whole; the thread reports a torn one on standard error.
std::atomic<int> rounds{0};

void wait_for_two_rounds() {
  const int seen = rounds.load();
  while (rounds.load() < seen + 2) std::this_thread::yield();
}

int return_while_launching() {
  int* values = busy_device();
  std::thread([values] {
    std::vector<int> host(kLarge);
    for (int k = 2;; ++k) {
      launch_set(values, k, kLarge);
      if (cudaMemcpy(host.data(), values, kLarge * sizeof(int), cudaMemcpyDeviceToHost) ==
              cudaSuccess &&
          std::count(host.begin(), host.end(), host[0]) != kLarge) {
        const char torn[] = "torn copy\n";
        (void)!write(2, torn, sizeof torn - 1);
      }
      rounds.fetch_add(1);
    }
  }).detach();
  wait_for_two_rounds();
  at_exit = wait_for_two_rounds;
  say("main returns");
  return 0;
}

// Signals sent after the runtime has run kernels on its workers. Output is flushed first: a
// process that a signal ends writes nothing it had buffered.
int raise_segv() {
  busy_device();
  std::fflush(stdout);
  raise(SIGSEGV);
  say("went on");
  return 0;
}

int kill_bus() {
  busy_device();
  std::fflush(stdout);
  kill(getpid(), SIGBUS);
  say("went on");
  return 0;
}

// The other signals that the runtime's handler takes for kernel code: sent, raised, raised by
// abort(), and a division by zero in the program's own code.
int raise_fpe() {
  busy_device();
  std::fflush(stdout);
  raise(SIGFPE);
  say("went on");
  return 0;
}

int kill_ill() {
  busy_device();
  std::fflush(stdout);
  kill(getpid(), SIGILL);
  say("went on");
  return 0;
}

int raise_trap() {
  busy_device();
  std::fflush(stdout);
  raise(SIGTRAP);
  say("went on");
  return 0;
}

int call_abort() {
  busy_device();
  std::fflush(stdout);
  std::abort();
}

volatile int zero = 0;

int divide_by_zero() {
  busy_device();
  std::fflush(stdout);
  std::printf("%d\n", 1000 / zero);
  say("went on");
  return 0;
}

volatile sig_atomic_t handled = 0;
void count_signal(int) { handled = handled + 1; }

// The program's own SIGSEGV handler, installed before the first launch, runs for each raise;
// afterwards a kernel's fault is still the runtime's.
int handler_then_fault() {
  struct sigaction action = {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  int* values = busy_device();
  raise(SIGSEGV);
  raise(SIGSEGV);
  std::printf("handler ran %d times\n", static_cast<int>(handled));
  report("launch", launch_set(nullptr, 1, kLarge));
  int back = 0;
  report("cudaMemcpy", cudaMemcpy(&back, values, sizeof back, cudaMemcpyDeviceToHost));
  return 0;
}

// A stack overflow is a kernel fault like any other. The main thread's stack is limited as a
// worker's is, so that it overflows too when it runs kernel threads.
template <size_t Bytes, int n>
int overflow() {
  struct rlimit stack;
  getrlimit(RLIMIT_STACK, &stack);
  stack.rlim_cur = std::min<rlim_t>(stack.rlim_cur, rlim_t{8} << 20);
  setrlimit(RLIMIT_STACK, &stack);
  int* values = device_ints(n);
  const cudaLaunchConfig_t config = launch_for(n);
  report("launch", cudaLaunchKernelEx(&config, overflow_stack<Bytes>, values, n));
  int back = 0;
  report("cudaMemcpy", cudaMemcpy(&back, values, sizeof back, cudaMemcpyDeviceToHost));
  report("cudaDeviceSynchronize", cudaDeviceSynchronize());
  say("went on");
  return 0;
}

// Frames a little past an 8 MiB stack, far past it, and past where an access that skipped the
// stack's guard could still be told from a wild one.
constexpr size_t kSlightlyPast = (8 << 20) + (64 << 10);
constexpr size_t kFarPast = size_t{64} << 20;
constexpr size_t kHuge = size_t{1} << 30;

struct Mode {
  const char* name;
  int (*run)();
};

constexpr Mode kModes[] = {
    {"forked_children", forked_children},
    {"limited_address_space", limited_address_space},
    {"exhausted_mappings", exhausted_mappings},
    {"free_in_destructor", free_in_destructor},
    {"launch_in_destructor", launch_in_destructor},
    {"return_while_launching", return_while_launching},
    {"raise_segv", raise_segv},
    {"kill_bus", kill_bus},
    {"raise_fpe", raise_fpe},
    {"kill_ill", kill_ill},
    {"raise_trap", raise_trap},
    {"call_abort", call_abort},
    {"divide_by_zero", divide_by_zero},
    {"handler_then_fault", handler_then_fault},
    {"overflow_slightly_one_thread", overflow<kSlightlyPast, 1>},
    {"overflow_slightly_every_worker", overflow<kSlightlyPast, kLarge>},
    {"overflow_far_one_thread", overflow<kFarPast, 1>},
    {"overflow_far_every_worker", overflow<kFarPast, kLarge>},
    {"overflow_huge_one_thread", overflow<kHuge, 1>},
    {"overflow_huge_every_worker", overflow<kHuge, kLarge>},
};

}  // namespace

int main(int argc, char** argv) {
  // The signals that end the probe on purpose leave no core files behind.
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  for (const Mode& mode : kModes) {
    if (argc == 2 && std::strcmp(argv[1], mode.name) == 0) return mode.run();
  }
  std::fprintf(stderr, "usage: platform_probe MODE\n");
  return 2;
}
