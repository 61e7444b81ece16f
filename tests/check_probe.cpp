// Kernels and copies with the bugs that the checking mode exists for, and correct ones beside
// them. argv[1] names the case; the probe prints the address of each device buffer
// ("<name> 0x..."), so that a test can tell what a report must say, and then what it copied
// back ("result ..."), which must not depend on the checking mode.
#include <cuda_runtime.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "gpu_conventions.h"

namespace {

constexpr int kN = 1000;

// Each thread reads its neighbours, which other threads write.
__global__ void smooth_in_place(int* values, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i == 0 || static_cast<int>(i) >= N - 1) return;
  values[i] = (values[i - 1] + values[i] + values[i + 1]) / 3;
}

// Each pixel of a row averaged with its right neighbour in place: a thread reads the pixel that
// the next thread writes, before or after it. The threads that race are neighbours in one block,
// which the executor's loop runs in one vector where it vectorises.
__global__ void blur_row_in_place(uchar3* row, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N - 1) return;
  row[i].x = static_cast<unsigned char>((row[i].x + row[i + 1].x) / 2);
  row[i].y = static_cast<unsigned char>((row[i].y + row[i + 1].y) / 2);
  row[i].z = static_cast<unsigned char>((row[i].z + row[i + 1].z) / 2);
}

__global__ void store_index(int* cell) { *cell = blockIdx.x * blockDim.x + threadIdx.x; }

__global__ void store_seven(int* cell) { *cell = 7; }

// The same race, printing as it goes: once with printf's arguments, once a plain line (which the
// compiler makes a puts).
__global__ void greet_and_store_index(int* cell) {
  if (threadIdx.x == 0) printf("block %u stores\n", blockIdx.x);
  if (blockIdx.x == 0 && threadIdx.x == 0) printf("a plain line\n");
  *cell = blockIdx.x * blockDim.x + threadIdx.x;
}

// The same race in a __device__ variable, which the kernel writes by name; registered by hand,
// as the build's translation will register it.
__device__ int cell_variable;
CPU_RUNTIME_SYMBOL(cell_variable)

__global__ void store_index_in_variable() {
  cell_variable = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
}

// One block sums its values into the first, in place; without a barrier between the steps a
// thread reads partial sums that other threads have or have not written yet.
__global__ void sum_without_barrier(int* values) {
  const unsigned t = threadIdx.x;
  for (unsigned s = blockDim.x / 2; s > 0; s /= 2) {
    if (t < s) values[t] += values[t + s];
  }
}

// A block reduction in shared memory that forgot the barrier inside its loop: a thread reads
// partial sums that other threads have or have not added to yet.
__global__ void shared_sum_without_barrier(int* out, const int* in) {
  __shared__ int partial[8];
  const unsigned t = threadIdx.x;
  partial[t] = in[t];
  __syncthreads();
  for (unsigned s = blockDim.x / 2; s > 0; s /= 2) {
    if (t < s) partial[t] += partial[t + s];
  }
  if (t == 0) *out = partial[0];
}

// Every bit of the input flipped: every byte written differs from the fill it was made of, so
// the check counts it as written (a byte that came out equal to its own fill would not be).
__global__ void flip_bits(int* out, int* in, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  out[i] = ~in[i];
}

__global__ void add_one(int* values, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  values[i] += 1;
}

// A 2-D grid of 2-D blocks, each thread writing its own element.
__global__ void write_own_element(float* out) {
  const unsigned block = blockIdx.y * gridDim.x + blockIdx.x;
  const unsigned thread = threadIdx.y * blockDim.x + threadIdx.x;
  out[block * blockDim.x * blockDim.y + thread] = static_cast<float>(block) + thread * 0.5f;
}

// Each thread adds one to its own cell through a table of pointers that device memory holds.
__global__ void store_through_slots(int** slots, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) *slots[i] = i;
}

__global__ void add_one_through_slots(int** slots, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) *slots[i] += 1;
}

// The same through a struct passed by value.
struct Cells {
  int* data;
  int n;
};

__global__ void add_one_through_struct(Cells cells) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < cells.n) cells.data[i] += 1;
}

// A by-value int3, which cannot hold a pointer.
__global__ void store_sum(int* out, int3 v) { *out = v.x + v.y + v.z; }

// Records written field by field: their padding is never written.
struct Record {
  char tag;
  int value;
};

__global__ void fill_records(Record* records, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  records[i].tag = 'r';
  records[i].value = i;
}

// The even values of the input, in order, written to the front of the output: a compaction, of
// which the host reads only the part written.
__global__ void keep_even(int* out, const int* in, int n) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  int count = 0;
  for (int k = 0; k < n; ++k) {
    if (in[k] % 2 == 0) out[count++] = in[k];
  }
}

// Thread 0 raises a flag that decides whether the others meet it at the barrier: in index order
// all do; in reverse the others have gone to their warp's barrier first, and nobody can go on.
__global__ void barrier_after_flag(int* flag) {
  if (threadIdx.x == 0) *flag = 1;
  if (*flag == 1) {
    __syncthreads();
  } else {
    __syncwarp();
  }
}

// Thread 1 waits for thread 0's flag through plain loads: in index order the flag is up before
// thread 1 looks; in reverse thread 1 waits first, in a block of the loop, which cannot give way.
__global__ void wait_for_thread_zero(volatile int* flag) {
  if (threadIdx.x == 0) {
    *flag = 1;
  } else {
    while (*flag == 0) {
    }
  }
}

// In place, through a tile: each thread adds its right neighbour. The barrier orders the tile;
// the last thread of a block reads the first element of the next block, which that block writes.
__global__ void add_right_in_place(int* values) {
  __shared__ int tile[64];
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * 64 + t;
  tile[t] = values[i];
  __syncthreads();
  const int right = t < 63 ? tile[t + 1] : i + 1 < 128 ? values[i + 1] : 0;
  values[i] = tile[t] + right;
}

// One block: each thread writes its own element, then past the barrier thread 3 reads what
// thread 2 wrote before it (the barrier orders that) and what thread 0 writes after it (nothing
// orders that).
__global__ void read_across_a_barrier(int* values, int* cell) {
  const unsigned t = threadIdx.x;
  values[t] = static_cast<int>(t) + 1;
  __syncthreads();
  if (t == 0) values[4] = 100;
  if (t == 3) *cell = values[2] * 1000 + values[4];
}

// Each thread counts its value in a bin without an atomic function: the read, the add and the
// store of one thread can interleave with another's on a GPU, but here each thread runs to its
// end, in either order, and the counts come out right.
__global__ void count_without_atomic(const int* in, unsigned* bins, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  bins[in[i] % 4] += 1;
}

// One thread of each block adds to one total: blocks race as threads do.
__global__ void total_across_blocks(unsigned* total) {
  if (threadIdx.x == 0) *total += 1;
}

__global__ void count_with_atomics(const int* in, unsigned* bins, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  atomicAdd(&bins[in[i] % 4], 1u);
}

// Half of a block's threads fill its shared tile, all of them read it.
__global__ void read_half_filled_static_tile(int* out, const int* in) {
  __shared__ int tile[64];
  const unsigned t = threadIdx.x;
  if (t < 32) tile[t] = in[t];
  __syncthreads();
  out[blockIdx.x * blockDim.x + t] = tile[t];
}

__global__ void read_half_filled_dynamic_tile(int* out, const int* in) {
  DYNAMIC_SHARED(int, tile);
  const unsigned t = threadIdx.x;
  if (t < 32) tile[t] = in[t];
  __syncthreads();
  out[blockIdx.x * blockDim.x + t] = tile[t];
}

// A flag that the program never set, taken for zero as fresh device memory often is.
__global__ void branch_on_flag(int* out, const int* flag, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  out[i] = *flag == 0 ? 1 : 2;
}

// A floating-point sum in whatever order the atomic functions come, which rounds differently in
// another.
__global__ void sum_with_atomics(float* sum, const float* values, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) < N) atomicAdd(sum, values[i]);
}

// Each thread takes the next slot and stores its index there.
__global__ void take_slots(int* count, int* slots, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) >= N) return;
  slots[atomicAdd(count, 1)] = static_cast<int>(i);
}

// Each block sums its values in shared memory; its thread 0 publishes the sum with a fence and
// takes a ticket, and the block that takes the last ticket adds up the sums: correct, as a GPU's
// memory model orders it.
__global__ void sum_in_the_last_block(const int* in, int* sums, unsigned* tickets, int* total) {
  __shared__ int partial[64];
  __shared__ bool last;
  const unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  if (t == 0) {
    int sum = 0;
    for (unsigned k = 0; k < blockDim.x; ++k) sum += partial[k];
    sums[blockIdx.x] = sum;
    __threadfence();
    last = atomicInc(tickets, gridDim.x) == gridDim.x - 1;
  }
  __syncthreads();
  if (last && t == 0) {
    int sum = 0;
    for (unsigned b = 0; b < gridDim.x; ++b) sum += sums[b];
    *total = sum;
  }
}

// Every thread adds to its block's sum under a lock in shared memory, and thread 0 of each block
// adds that to the total under a lock in global memory: correct, if slow.
__global__ void sum_under_locks(const int* in, int* lock, int* total) {
  __shared__ int block_lock;
  __shared__ int block_sum;
  const unsigned t = threadIdx.x;
  if (t == 0) {
    block_lock = 0;
    block_sum = 0;
  }
  __syncthreads();
  while (atomicCAS(&block_lock, 0, 1) != 0) {
  }
  block_sum += in[blockIdx.x * blockDim.x + t];
  __threadfence_block();
  atomicExch(&block_lock, 0);
  __syncthreads();
  if (t != 0) return;
  while (atomicCAS(lock, 0, 1) != 0) {
  }
  *total += block_sum;
  __threadfence();
  atomicExch(lock, 0);
}

// Kernels over buffers large enough that the check protects their pages rather than copying
// them whole. Each thread of two blocks stores its index into one element of a large buffer,
// plus an element of another that it only reads, through a pointer that is not const.
constexpr int kLarge = 1 << 20;
constexpr int kLargeAt = 12345;

__global__ void store_index_at(int* cells, int* input) {
  cells[kLargeAt] = input[kLargeAt] + static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
}

// The last thread writes into a large buffer unless the first has set the flag: in index order
// it never does, in reverse it does.
__global__ void write_unless_flagged(int* flag, int* cells) {
  if (threadIdx.x == 0) *flag = 1;
  if (threadIdx.x == blockDim.x - 1 && *flag == 0) cells[kLargeAt] = 1;
}

// Reads every element and writes none (no element holds the value looked for).
__global__ void look_for_negative(int* values, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (static_cast<int>(i) < N && values[i] < 0) values[i] = 0;
}

// A write through the pointer before the grid's last thread writes one element past its end,
// onto the guard page; and a jump into a buffer, which is not code.
__global__ void write_then_past_the_end(int* values, int N) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  values[i] = 1;
  if (static_cast<int>(i) == N - 1) values[N] = 1;
}

__global__ void jump_into(int* values) {
  values[1] = 1;
  reinterpret_cast<void (*)()>(values)();
}

template <typename T>
T* device_buffer(const char* name, size_t n) {
  T* p = nullptr;
  CUDA_CHECK(cudaMalloc(&p, n * sizeof(T)));
  std::printf("%s %p\n", name, static_cast<void*>(p));
  return p;
}

template <typename T>
void copy_in(T* device, const std::vector<T>& host) {
  CUDA_CHECK(cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
}

// Copies n elements back and prints them, summed with weights so that their order shows.
template <typename T>
void print_result(const T* device, size_t n) {
  std::vector<T> host(n);
  CUDA_CHECK(cudaMemcpy(host.data(), device, n * sizeof(T), cudaMemcpyDeviceToHost));
  double sum = 0;
  for (size_t k = 0; k < n; ++k) sum += static_cast<double>(host[k]) * static_cast<double>(k + 1);
  std::printf("result %.1f\n", sum);
}

// Copies n elements back, whose values are undefined: only that the copy works.
void copy_back(const int* out, size_t n) {
  std::vector<int> host(n);
  CUDA_CHECK(cudaMemcpy(host.data(), out, n * sizeof(int), cudaMemcpyDeviceToHost));
  std::printf("copied back\n");
}

std::vector<int> alternating(int n) {
  std::vector<int> v(n);
  for (int k = 0; k < n; ++k) v[k] = k % 2 * 300;
  return v;
}

int smoothing() {
  int* values = device_buffer<int>("values", kN);
  copy_in(values, alternating(kN));
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(kN, 256)), dim3(256));
  CUDA_CHECK(cudaLaunchKernelEx(&config, smooth_in_place, values, kN));
  print_result(values, kN);
  return 0;
}

int pixels_blurred_in_place() {
  constexpr int kPixels = 257;
  uchar3* row = device_buffer<uchar3>("row", kPixels);
  std::vector<uchar3> pixels(kPixels);
  for (int k = 0; k < kPixels; ++k) pixels[k] = make_uchar3(k % 2 * 200, k % 3 * 90, k % 5 * 50);
  copy_in(row, pixels);
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(256));
  CUDA_CHECK(cudaLaunchKernelEx(&config, blur_row_in_place, row, kPixels));
  print_result(reinterpret_cast<const unsigned char*>(row), 3 * kPixels);
  return 0;
}

int index_into_one_cell() {
  int* cell = device_buffer<int>("cell", 1);
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(128));
  CUDA_CHECK(cudaLaunchKernelEx(&config, store_index, cell));
  print_result(cell, 1);
  return 0;
}

int printing_into_one_cell() {
  int* cell = device_buffer<int>("cell", 1);
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(128));
  CUDA_CHECK(cudaLaunchKernelEx(&config, greet_and_store_index, cell));
  CUDA_CHECK(cudaDeviceSynchronize());
  print_result(cell, 1);
  return 0;
}

// The same finding, then a child forked after it that does nothing wrong: the child's status is
// its own.
int index_into_one_cell_then_fork() {
  index_into_one_cell();
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) std::exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  std::printf("child exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}

int index_into_a_device_variable() {
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(128));
  CUDA_CHECK(cudaLaunchKernelEx(&config, store_index_in_variable));
  int value = 0;
  CUDA_CHECK(cudaMemcpyFromSymbol(&value, cell_variable, sizeof value));
  std::printf("result %d\n", value);
  return 0;
}

int same_value_into_one_cell() {
  int* cell = device_buffer<int>("cell", 1);
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(128));
  CUDA_CHECK(cudaLaunchKernelEx(&config, store_seven, cell));
  print_result(cell, 1);
  return 0;
}

int reduction_without_barrier() {
  int* values = device_buffer<int>("values", 8);
  copy_in(values, std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8});
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(8));
  CUDA_CHECK(cudaLaunchKernelEx(&config, sum_without_barrier, values));
  print_result(values, 1);
  return 0;
}

int shared_reduction_without_barrier() {
  int* out = device_buffer<int>("out", 1);
  int* in = device_buffer<int>("in", 8);
  copy_in(in, std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8});
  copy_in(out, std::vector<int>{0});
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(8));
  CUDA_CHECK(cudaLaunchKernelEx(&config, shared_sum_without_barrier, out, in));
  print_result(out, 1);
  return 0;
}

int input_never_copied_in() {
  int* out = device_buffer<int>("out", kN);
  int* in = device_buffer<int>("in", kN);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(kN, 256)), dim3(256));
  CUDA_CHECK(cudaLaunchKernelEx(&config, flip_bits, out, in, kN));
  copy_back(out, kN);
  return 0;
}

int copy_back_never_written() {
  copy_back(device_buffer<int>("values", kN), kN);
  return 0;
}

// The program's own failure status stands: a finding turns only a status of 0 into its own.
int copy_back_never_written_then_status_3() {
  copy_back_never_written();
  return 3;
}

// Half written by a copy in, the whole copied to a second buffer and back from there.
int copy_back_half_written_through_a_second_buffer() {
  int* first = device_buffer<int>("first", kN);
  int* second = device_buffer<int>("second", kN);
  copy_in(first, std::vector<int>(kN / 2, 3));
  CUDA_CHECK(cudaMemcpy(second, first, kN * sizeof(int), cudaMemcpyDeviceToDevice));
  std::vector<int> host(kN);
  CUDA_CHECK(cudaMemcpy(host.data(), second, kN / 2 * sizeof(int), cudaMemcpyDeviceToHost));
  std::printf("first half copied back\n");
  CUDA_CHECK(cudaMemcpy(host.data(), second, kN * sizeof(int), cudaMemcpyDeviceToHost));
  std::printf("copied back\n");
  return 0;
}

// Pitched rows of which only the first was written, copied back whole by one 2-D copy: one
// report for all its rows.
int copy_back_rows_never_written() {
  void* rows = nullptr;
  size_t pitch = 0;
  CUDA_CHECK(cudaMallocPitch(&rows, &pitch, 100, 3));
  std::printf("rows %p\n", rows);
  const std::vector<char> host(300, 1);
  CUDA_CHECK(cudaMemcpy(rows, host.data(), 100, cudaMemcpyHostToDevice));
  std::vector<char> back(300);
  CUDA_CHECK(cudaMemcpy2D(back.data(), 100, rows, pitch, 100, 3, cudaMemcpyDeviceToHost));
  std::printf("copied back\n");
  return 0;
}

constexpr int kCounted = 128;

// kCounted values 0, 1, 2, ... to count in four bins, set to zero.
struct Counting {
  int* in;
  unsigned* bins;
  cudaLaunchConfig_t config;
};

Counting counting() {
  std::vector<int> values(kCounted);
  for (int k = 0; k < kCounted; ++k) values[k] = k;
  Counting c = {device_buffer<int>("in", kCounted), device_buffer<unsigned>("bins", 4),
                default_launch(dim3(2), dim3(kCounted / 2))};
  copy_in(c.in, values);
  copy_in(c.bins, std::vector<unsigned>(4, 0));
  return c;
}

int counting_without_atomics() {
  const Counting c = counting();
  CUDA_CHECK(cudaLaunchKernelEx(&c.config, count_without_atomic, c.in, c.bins, kCounted));
  print_result(c.bins, 4);
  return 0;
}

int counting_with_atomics() {
  const Counting c = counting();
  CUDA_CHECK(cudaLaunchKernelEx(&c.config, count_with_atomics, c.in, c.bins, kCounted));
  print_result(c.bins, 4);
  return 0;
}

int total_of_blocks() {
  unsigned* total = device_buffer<unsigned>("total", 1);
  copy_in(total, std::vector<unsigned>{0});
  const cudaLaunchConfig_t config = default_launch(dim3(3), dim3(32));
  CUDA_CHECK(cudaLaunchKernelEx(&config, total_across_blocks, total));
  print_result(total, 1);
  return 0;
}

// Two blocks of 64 threads, whose shared tile 32 of them fill; what they copy out is undefined.
struct Tiles {
  int* in;
  int* out;
};

Tiles tiles() {
  const Tiles t = {device_buffer<int>("in", 32), device_buffer<int>("out", 128)};
  copy_in(t.in, std::vector<int>(32, 4));
  return t;
}

int half_filled_static_tile() {
  const Tiles t = tiles();
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(64));
  CUDA_CHECK(cudaLaunchKernelEx(&config, read_half_filled_static_tile, t.out, t.in));
  copy_back(t.out, 128);
  return 0;
}

int half_filled_dynamic_tile() {
  const Tiles t = tiles();
  cudaLaunchConfig_t config = default_launch(dim3(2), dim3(64));
  config.dynamicSmemBytes = 64 * sizeof(int);
  CUDA_CHECK(cudaLaunchKernelEx(&config, read_half_filled_dynamic_tile, t.out, t.in));
  copy_back(t.out, 128);
  return 0;
}

int flag_never_set() {
  int* out = device_buffer<int>("out", kN);
  int* flag = device_buffer<int>("flag", 1);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(kN, 256)), dim3(256));
  CUDA_CHECK(cudaLaunchKernelEx(&config, branch_on_flag, out, flag, kN));
  copy_back(out, kN);
  return 0;
}

// Large and small values in turn: the float sum depends on the order it is made in.
int atomic_float_sum() {
  std::vector<float> values(256);
  for (int k = 0; k < 256; ++k) values[k] = k % 2 == 0 ? 1.0e8f : 3.0f + static_cast<float>(k);
  float* sum = device_buffer<float>("sum", 1);
  float* in = device_buffer<float>("in", values.size());
  copy_in(sum, std::vector<float>{0.0f});
  copy_in(in, values);
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(128));
  CUDA_CHECK(cudaLaunchKernelEx(&config, sum_with_atomics, sum, in, 256));
  print_result(sum, 1);
  return 0;
}

int slots_taken_with_atomics() {
  int* count = device_buffer<int>("count", 1);
  int* slots = device_buffer<int>("slots", 256);
  copy_in(count, std::vector<int>{0});
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(128));
  CUDA_CHECK(cudaLaunchKernelEx(&config, take_slots, count, slots, 256));
  print_result(slots, 256);
  return 0;
}

// kCounted values 1, 2, 3, ... summed by two blocks of 64 threads, by a kernel that orders its
// threads through fences and atomic functions.
int* summands() {
  std::vector<int> values(kCounted);
  for (int k = 0; k < kCounted; ++k) values[k] = k + 1;
  int* in = device_buffer<int>("in", kCounted);
  copy_in(in, values);
  return in;
}

int sum_by_the_last_block() {
  const int* in = summands();
  int* sums = device_buffer<int>("sums", 2);
  unsigned* tickets = device_buffer<unsigned>("tickets", 1);
  int* total = device_buffer<int>("total", 1);
  copy_in(tickets, std::vector<unsigned>{0});
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(kCounted / 2));
  CUDA_CHECK(cudaLaunchKernelEx(&config, sum_in_the_last_block, in, sums, tickets, total));
  print_result(total, 1);
  return 0;
}

int sum_by_locks() {
  const int* in = summands();
  int* lock = device_buffer<int>("lock", 1);
  int* total = device_buffer<int>("total", 1);
  copy_in(lock, std::vector<int>{0});
  copy_in(total, std::vector<int>{0});
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(kCounted / 2));
  CUDA_CHECK(cudaLaunchKernelEx(&config, sum_under_locks, in, lock, total));
  print_result(total, 1);
  return 0;
}

// Block 0 waits for the grid's last block, of a grid as large as the device holds at once:
// correct, whichever of the two starts first.
__global__ void wait_for_the_last_block(int* flag, int* values) {
  const unsigned last = gridDim.x - 1;
  if (blockIdx.x == last && threadIdx.x == 0) {
    atomicExch(&values[last], 7);
    atomicExch(flag, 1);
  }
  if (blockIdx.x != 0) return;
  if (threadIdx.x == 0) {
    while (atomicAdd(flag, 0) == 0) {
    }
  }
  __syncthreads();
  if (threadIdx.x == 0) values[0] = atomicAdd(&values[last], 0) + 1;
}

int first_block_waits_for_the_last() {
  cudaDeviceProp device;
  CUDA_CHECK(cudaGetDeviceProperties(&device, 0));
  const int blocks = device.multiProcessorCount * device.maxBlocksPerMultiProcessor;
  int* flag = device_buffer<int>("flag", 1);
  int* values = device_buffer<int>("values", blocks);
  copy_in(flag, std::vector<int>{0});
  copy_in(values, std::vector<int>(blocks, 0));
  const cudaLaunchConfig_t config = default_launch(dim3(blocks), dim3(64));
  CUDA_CHECK(cudaLaunchKernelEx(&config, wait_for_the_last_block, flag, values));
  print_result(values, blocks);
  return 0;
}

// Correct kernels: element-wise, from copies in and from another kernel's output, in 1-D and
// in 2-D, small and large, with copies back of exactly what was written.
int correct_kernels() {
  int* in = device_buffer<int>("in", kN);
  int* out = device_buffer<int>("out", kN);
  copy_in(in, alternating(kN));
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(kN, 256)), dim3(256));
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_one, in, kN));
  CUDA_CHECK(cudaLaunchKernelEx(&config, flip_bits, out, in, kN));
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_one, out, kN));
  print_result(out, kN);
  const dim3 grid(3, 2);
  const dim3 block(4, 5);
  const size_t n = 3 * 2 * 4 * 5;
  float* grid_values = device_buffer<float>("grid", n);
  const cudaLaunchConfig_t grid_config = default_launch(grid, block);
  CUDA_CHECK(cudaLaunchKernelEx(&grid_config, write_own_element, grid_values));
  print_result(grid_values, n);
  // Large enough to run on every worker when unchecked.
  const int large = 1 << 20;
  int* many = device_buffer<int>("many", large);
  copy_in(many, std::vector<int>(large, 5));
  const cudaLaunchConfig_t large_config = default_launch(dim3(blocks_for(large, 256)), dim3(256));
  CUDA_CHECK(cudaLaunchKernelEx(&large_config, add_one, many, large));
  print_result(many, large);
  return 0;
}

std::vector<int> counting(int n) {
  std::vector<int> v(n);
  for (int k = 0; k < n; ++k) v[k] = k;
  return v;
}

// Cells reached only through pointers that device memory holds, written and then incremented:
// each run from its own copy, and the stores count as written.
int pointers_in_device_memory() {
  const int n = 64;
  int* cells = device_buffer<int>("cells", n);
  int** slots = device_buffer<int*>("slots", n);
  std::vector<int*> table(n);
  for (int k = 0; k < n; ++k) table[k] = cells + (k * 37) % n;
  copy_in(slots, table);
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(32));
  CUDA_CHECK(cudaLaunchKernelEx(&config, store_through_slots, slots, n));
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_one_through_slots, slots, n));
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_one_through_struct, Cells{cells, n}));
  print_result(cells, n);
  return 0;
}

// The same through pointers into pinned memory, and managed memory by a pointer argument: the
// host reads both directly.
int host_memory_through_pointers() {
  const int n = 64;
  int* pinned = nullptr;
  int* managed = nullptr;
  CUDA_CHECK(cudaMallocHost(&pinned, n * sizeof(int)));
  CUDA_CHECK(cudaMallocManaged(&managed, n * sizeof(int)));
  int** slots = device_buffer<int*>("slots", n);
  std::vector<int*> table(n);
  for (int k = 0; k < n; ++k) {
    pinned[k] = k;
    managed[k] = 2 * k;
    table[k] = pinned + (k * 37) % n;
  }
  copy_in(slots, table);
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(32));
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_one_through_slots, slots, n));
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_one, managed, n));
  CUDA_CHECK(cudaDeviceSynchronize());
  long sum = 0;
  for (int k = 0; k < n; ++k) sum += pinned[k] * (k + 1) + managed[k] * (k + 1000);
  std::printf("result %ld\n", sum);
  return 0;
}

// With the address space limited to a little more than the program holds, a launch with a
// by-value argument is checked with copies of what it may write alone; one that may write more
// than the room left runs unchecked, with a note.
int launches_beside_a_large_allocation() {
  const size_t large = size_t{64} << 20;
  int* big = device_buffer<int>("big", large);
  CUDA_CHECK(cudaMemset(big, 0, large * sizeof(int)));
  int* out = device_buffer<int>("out", 1);
  const cudaLaunchConfig_t one = default_launch(dim3(1), dim3(1));
  CUDA_CHECK(cudaLaunchKernelEx(&one, store_sum, out, make_int3(1, 2, 3)));
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t held = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const struct rlimit limit = {held + (rlim_t{128} << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 1;
  CUDA_CHECK(cudaLaunchKernelEx(&one, store_sum, out, make_int3(4, 5, 6)));
  print_result(out, 1);
  const cudaLaunchConfig_t all = default_launch(dim3(blocks_for(large, 256)), dim3(256));
  CUDA_CHECK(cudaLaunchKernelEx(&all, add_one, big, static_cast<int>(large)));
  print_result(big, 4);
  return 0;
}

int records_with_padding() {
  const int n = 16;
  Record* records = device_buffer<Record>("records", n);
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(n));
  CUDA_CHECK(cudaLaunchKernelEx(&config, fill_records, records, n));
  std::vector<Record> host(n);
  CUDA_CHECK(cudaMemcpy(host.data(), records, n * sizeof(Record), cudaMemcpyDeviceToHost));
  int sum = 0;
  for (const Record& r : host) sum += r.tag == 'r' ? r.value : -1000;
  std::printf("result %d\n", sum);
  return 0;
}

int compaction_copied_back_whole() {
  const int n = 100;
  int* in = device_buffer<int>("in", n);
  int* out = device_buffer<int>("out", n);
  copy_in(in, counting(n));
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(32));
  CUDA_CHECK(cudaLaunchKernelEx(&config, keep_even, out, in, n));
  std::vector<int> host(n);
  CUDA_CHECK(cudaMemcpy(host.data(), out, n * sizeof(int), cudaMemcpyDeviceToHost));
  int sum = 0;
  for (int k = 0; k < n / 2; ++k) sum += host[k];
  std::printf("result %d\n", sum);
  return 0;
}

int deadlock_in_reverse() {
  int* flag = device_buffer<int>("flag", 1);
  copy_in(flag, std::vector<int>{0});
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(32));
  CUDA_CHECK(cudaLaunchKernelEx(&config, barrier_after_flag, flag));
  print_result(flag, 1);
  return 0;
}

int hang_in_reverse() {
  setenv("CPU_RUNTIME_TIMEOUT", "1", 1);  // before the first call, which reads the settings
  int* flag = device_buffer<int>("flag", 1);
  copy_in(flag, std::vector<int>{0});
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(2));
  CUDA_CHECK(cudaLaunchKernelEx(&config, wait_for_thread_zero, flag));
  print_result(flag, 1);
  return 0;
}

int race_between_blocks_past_a_barrier() {
  int* values = device_buffer<int>("values", 128);
  copy_in(values, counting(128));
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(64));
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_right_in_place, values));
  print_result(values, 128);
  return 0;
}

int race_past_a_barrier_in_one_block() {
  int* values = device_buffer<int>("values", 8);
  int* cell = device_buffer<int>("cell", 1);
  copy_in(values, std::vector<int>(8, 0));
  copy_in(cell, std::vector<int>{0});
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(8));
  CUDA_CHECK(cudaLaunchKernelEx(&config, read_across_a_barrier, values, cell));
  print_result(cell, 1);
  return 0;
}

// One racy launch twelve times: ten reports, and the count of the rest as the process ends.
int index_into_one_cell_twelve_times() {
  int* cell = device_buffer<int>("cell", 1);
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(128));
  for (int k = 0; k < 12; ++k) CUDA_CHECK(cudaLaunchKernelEx(&config, store_index, cell));
  print_result(cell, 1);
  return 0;
}

// A finding, then the end of the program in each of the ways it may end: the handlers and
// destructors registered before the runtime's first call still run, and what cout (not synced
// with stdio) holds is still written, as without the check.
enum class End { kReturn, kExit, kQuickExit };

struct SaysWhenDestroyed {
  ~SaysWhenDestroyed() { std::cout << "static destructor ran\n"; }
};

int finding_then(End end) {
  std::ios::sync_with_stdio(false);
  static SaysWhenDestroyed says;
  std::cout << "written through cout\n";
  std::atexit([] { std::printf("exit handler ran\n"); });
  at_quick_exit([] {
    std::printf("quick exit handler ran\n");
    std::fflush(stdout);
  });
  index_into_one_cell();
  if (end == End::kExit) std::exit(0);
  if (end == End::kQuickExit) std::quick_exit(0);
  return 0;
}

// A race on one element of a large buffer, beside a large buffer only read.
int index_into_a_large_buffer() {
  int* cells = device_buffer<int>("cells", kLarge);
  int* input = device_buffer<int>("input", kLarge);
  copy_in(cells, alternating(kLarge));
  copy_in(input, alternating(kLarge));
  const cudaLaunchConfig_t config = default_launch(dim3(2), dim3(128));
  CUDA_CHECK(cudaLaunchKernelEx(&config, store_index_at, cells, input));
  print_result(cells, kLarge);
  print_result(input, kLarge);
  return 0;
}

// The large buffer differs only after the reversed run, which alone writes it: the program
// still gets what its own run left there.
int large_buffer_written_only_in_reverse() {
  int* flag = device_buffer<int>("flag", 1);
  int* cells = device_buffer<int>("cells", kLarge);
  copy_in(flag, std::vector<int>(1, 0));
  copy_in(cells, alternating(kLarge));
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(64));
  CUDA_CHECK(cudaLaunchKernelEx(&config, write_unless_flagged, flag, cells));
  print_result(cells, kLarge);
  print_result(flag, 1);
  return 0;
}

// A launch that writes nothing of a large buffer, which the host and a kernel then write.
int large_buffer_only_read() {
  int* values = device_buffer<int>("values", kLarge);
  copy_in(values, alternating(kLarge));
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(kLarge, 256)), dim3(256));
  CUDA_CHECK(cudaLaunchKernelEx(&config, look_for_negative, values, kLarge));
  copy_in(values, std::vector<int>(kLarge, 5));
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_one, values, kLarge));
  print_result(values, kLarge);
  return 0;
}

// Blocks of 32 threads, many on each page of a large buffer, on every worker at once.
int large_buffer_on_every_worker() {
  int* values = device_buffer<int>("values", kLarge);
  copy_in(values, alternating(kLarge));
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(kLarge, 32)), dim3(32));
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_one, values, kLarge));
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_one, values, kLarge));
  print_result(values, kLarge);
  return 0;
}

// A program that puts a SIGSEGV handler of its own in place after its first launch, as a crash
// reporter does; a fault would end it with status 3.
void crash_reporter(int) {
  const char line[] = "the program's own SIGSEGV handler ran\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
  _exit(3);
}

int large_buffer_under_the_programs_own_fault_handler() {
  int* values = device_buffer<int>("values", kLarge);
  copy_in(values, alternating(kLarge));
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(kLarge, 256)), dim3(256));
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_one, values, kLarge));
  std::signal(SIGSEGV, crash_reporter);
  CUDA_CHECK(cudaLaunchKernelEx(&config, add_one, values, kLarge));
  print_result(values, kLarge);
  return 0;
}

// Faults of kernel code on a large buffer, which the program reports.
int fault_past_a_large_buffer() {
  int* values = device_buffer<int>("values", kLarge);
  const cudaLaunchConfig_t config = default_launch(dim3(blocks_for(kLarge, 256)), dim3(256));
  CUDA_CHECK(cudaLaunchKernelEx(&config, write_then_past_the_end, values, kLarge));
  CUDA_CHECK(cudaDeviceSynchronize());
  return 0;
}

int jump_into_a_large_buffer() {
  int* values = device_buffer<int>("values", kLarge);
  const cudaLaunchConfig_t config = default_launch(dim3(1), dim3(1));
  CUDA_CHECK(cudaLaunchKernelEx(&config, jump_into, values));
  CUDA_CHECK(cudaDeviceSynchronize());
  return 0;
}

struct Case {
  const char* name;
  int (*run)();
};

constexpr Case kCases[] = {
    {"smoothing", smoothing},
    {"pixels_blurred_in_place", pixels_blurred_in_place},
    {"index_into_one_cell", index_into_one_cell},
    {"index_into_one_cell_then_fork", index_into_one_cell_then_fork},
    {"printing_into_one_cell", printing_into_one_cell},
    {"index_into_a_device_variable", index_into_a_device_variable},
    {"same_value_into_one_cell", same_value_into_one_cell},
    {"reduction_without_barrier", reduction_without_barrier},
    {"shared_reduction_without_barrier", shared_reduction_without_barrier},
    {"input_never_copied_in", input_never_copied_in},
    {"copy_back_never_written", copy_back_never_written},
    {"copy_back_never_written_then_status_3", copy_back_never_written_then_status_3},
    {"copy_back_half_written_through_a_second_buffer",
     copy_back_half_written_through_a_second_buffer},
    {"copy_back_rows_never_written", copy_back_rows_never_written},
    {"correct_kernels", correct_kernels},
    {"pointers_in_device_memory", pointers_in_device_memory},
    {"host_memory_through_pointers", host_memory_through_pointers},
    {"launches_beside_a_large_allocation", launches_beside_a_large_allocation},
    {"records_with_padding", records_with_padding},
    {"compaction_copied_back_whole", compaction_copied_back_whole},
    {"deadlock_in_reverse", deadlock_in_reverse},
    {"hang_in_reverse", hang_in_reverse},
    {"race_between_blocks_past_a_barrier", race_between_blocks_past_a_barrier},
    {"race_past_a_barrier_in_one_block", race_past_a_barrier_in_one_block},
    {"index_into_one_cell_twelve_times", index_into_one_cell_twelve_times},
    {"finding_then_return", [] { return finding_then(End::kReturn); }},
    {"finding_then_exit", [] { return finding_then(End::kExit); }},
    {"finding_then_quick_exit", [] { return finding_then(End::kQuickExit); }},
    {"counting_without_atomics", counting_without_atomics},
    {"counting_with_atomics", counting_with_atomics},
    {"total_of_blocks", total_of_blocks},
    {"half_filled_static_tile", half_filled_static_tile},
    {"half_filled_dynamic_tile", half_filled_dynamic_tile},
    {"flag_never_set", flag_never_set},
    {"atomic_float_sum", atomic_float_sum},
    {"slots_taken_with_atomics", slots_taken_with_atomics},
    {"sum_by_the_last_block", sum_by_the_last_block},
    {"sum_by_locks", sum_by_locks},
    {"first_block_waits_for_the_last", first_block_waits_for_the_last},
    {"index_into_a_large_buffer", index_into_a_large_buffer},
    {"large_buffer_written_only_in_reverse", large_buffer_written_only_in_reverse},
    {"large_buffer_only_read", large_buffer_only_read},
    {"large_buffer_on_every_worker", large_buffer_on_every_worker},
    {"large_buffer_under_the_programs_own_fault_handler",
     large_buffer_under_the_programs_own_fault_handler},
    {"fault_past_a_large_buffer", fault_past_a_large_buffer},
    {"jump_into_a_large_buffer", jump_into_a_large_buffer},
};

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases) {
    if (argc == 2 && std::strcmp(argv[1], c.name) == 0) return c.run();
  }
  std::fprintf(stderr, "usage: check_probe CASE\n");
  return 2;
}
