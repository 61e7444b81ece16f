#!/usr/bin/env bash
# translation_test.sh CUCC TESTS_DIR COMPILER_ID RECORDS: the one-command driver as a student uses
# it, in a scratch folder: a course program built and run; several sources, objects and options;
# GPU-only options and a refused one; the user's file and lines in a compiler error, a kernel's
# failed assert and the fault report of an access past the dynamic shared memory; and a build that
# is checked as it runs (--check), where the build can make one (RECORDS is "records").
# Exact output and status.
set -uo pipefail
cucc=$(realpath "$1")
tests=$(realpath "$2")
compiler_id=$3  # as CMake names it: messages and function names are spelled as that compiler does
records=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0

# expect WHAT STATUS STDOUT STDERR COMMAND...: the command's exact output and status.
expect() {
  local what=$1 status=$2 out=$3 err=$4
  shift 4
  "$@" >out.txt 2>err.txt
  local got=$?
  # Addresses differ from run to run.
  sed -i -E 's/0x[0-9a-f]+/0x.../g' err.txt
  printf '%b' "$out" >want_out.txt
  printf '%b' "$err" >want_err.txt
  if ((got != status)) || ! cmp -s out.txt want_out.txt || ! cmp -s err.txt want_err.txt; then
    echo "FAILED: $what (status $got, expected $status)"
    diff want_out.txt out.txt
    diff want_err.txt err.txt
    failures=$((failures + 1))
  fi
}

cp "$tests/course/vector_add.cu" .
expect "compile a course program" 0 "" "" "$cucc" vector_add.cu -o vector_add
expect "run it" 0 "vectorAdd of 50000 elements with 196 blocks of 256 threads: PASSED\n" "" \
  ./vector_add

mkdir include
cat >include/scale.h <<'EOF'
#define SCALE_BY(x) ((x) * SCALE)
EOF
cat >kernels.cu <<'EOF'
#include "scale.h"
#include "kernels.h"
__global__ void scale(int* v, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) v[i] = SCALE_BY(v[i]);
}
void scale_on_device(int* v, int n) { scale<<<(n + 31) / 32, 32>>>(v, n); }
EOF
cat >kernels.h <<'EOF'
void scale_on_device(int* v, int n);
EOF
cat >main.cpp <<'EOF'
#include <cmath>
#include <cstdio>
#include <cuda_runtime.h>
#include "kernels.h"
int main() {
  int h[5] = {1, 2, 3, 4, 5}, *d;
  cudaMalloc(&d, sizeof h);
  cudaMemcpy(d, h, sizeof h, cudaMemcpyHostToDevice);
  scale_on_device(d, 5);
  cudaMemcpy(h, d, sizeof h, cudaMemcpyDeviceToHost);
  std::printf("%d %d %d %d %d %g %ld\n", h[0], h[1], h[2], h[3], h[4], std::sqrt(16.0), __cplusplus);
  return cudaGetLastError();
}
EOF
expect "compile one source to an object, with GPU-only options" 0 "" \
  "cucc: -arch=sm_80 has no effect on the cpu back end\ncucc: -lineinfo has no effect on the cpu back end\ncucc: --use_fast_math has no effect on the cpu back end\ncucc: -gencode=arch=compute_75,code=sm_75 has no effect on the cpu back end\n" \
  "$cucc" -c -arch=sm_80 -lineinfo --use_fast_math -gencode arch=compute_75,code=sm_75 \
  -O2 -DSCALE=3 -I include -Xcompiler -Wall,-Wextra kernels.cu
expect "link it with a C++ source, at C++20" 0 "" "" \
  "$cucc" -std=c++20 -g -O0 main.cpp kernels.o -lm -L . -o scaled
expect "run the program of two sources" 0 "3 6 9 12 15 4 202002\n" "" ./scaled
expect "several sources in one command" 0 "" "cucc: -rdc=true has no effect on the cpu back end\n" \
  "$cucc" -rdc=true -DSCALE=2 -Iinclude main.cpp kernels.cu -o scaled2
expect "run it" 0 "2 4 6 8 10 4 201703\n" "" ./scaled2

expect "an unknown option" 1 "" "cucc: unknown option '--frobnicate'\n" \
  "$cucc" --frobnicate vector_add.cu
expect "an unknown input" 1 "" "cucc: 'notes.txt' is neither a source (.cu, .cpp) nor an object or library\n" \
  "$cucc" notes.txt

# A compiler error names the user's file and line.
cat >typo.cu <<'EOF'
__global__ void k(int* p) {
  p[threadIdx.x] = 1;
}
int main() { k<<<1, 1>>>(udefined_pointer); }
EOF
"$cucc" typo.cu -o typo 2>err.txt
status=$?
undeclared=".udefined_pointer. was not declared"
[[ $compiler_id == *Clang ]] && undeclared="use of undeclared identifier .udefined_pointer."
if ((status == 0)) || ! grep -q "^typo.cu:4:[0-9]*: error: $undeclared" err.txt; then
  echo "FAILED: a compiler error names typo.cu:4 (status $status)"
  cat err.txt
  failures=$((failures + 1))
fi

# A kernel's assert and the runtime's report of it; an access past the dynamic shared memory,
# with bytes configured and with none, by a launch that runs on the calling thread and by one
# that the workers share.
cat >faults.cu <<'EOF'
#include <cassert>
#include <cstdio>
#include <cstring>
__global__ void positive(const int* v) {
  assert(v[threadIdx.x] > 0);
}
__global__ void past_shared(int* out, int last) {
  extern __shared__ int tile[];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  tile[threadIdx.x] = i;
  if (i == last) tile[blockDim.x] = i;
  out[i] = tile[threadIdx.x];
}
__global__ void read_shared(int* out) {
  extern __shared__ float none[];
  out[threadIdx.x] = none[threadIdx.x];
}
int main(int argc, char** argv) {
  int* d;
  cudaMalloc(&d, 256 * 256 * sizeof(int));
  if (strcmp(argv[1], "assert") == 0) {
    int h[2] = {1, 0};
    cudaMemcpy(d, h, sizeof h, cudaMemcpyHostToDevice);
    positive<<<1, 2>>>(d);
  } else if (strcmp(argv[1], "past") == 0) {
    past_shared<<<4, 16, 16 * sizeof(int)>>>(d, 37);
  } else if (strcmp(argv[1], "past-large") == 0) {
    past_shared<<<256, 256, 256 * sizeof(int)>>>(d, 200 * 256 + 7);
  } else {
    read_shared<<<1, 8>>>(d);
  }
  printf("launch: %s\n", cudaGetErrorString(cudaGetLastError()));
  printf("synchronize: %d\n", (int)cudaDeviceSynchronize());
  return 0;
}
EOF
int_pointer='const int*'
[[ $compiler_id == *Clang ]] && int_pointer='const int *'
expect "compile the faulting kernels" 0 "" "" "$cucc" faults.cu -o faults
expect "a kernel's failed assert" 0 "launch: no error\nsynchronize: 710\n" \
  "faults: faults.cu:5: void positive($int_pointer): Assertion \`v[threadIdx.x] > 0' failed.\ncpu runtime: kernel positive, block (0, 0, 0): a thread failed an assertion; the launch was aborted\n" \
  ./faults assert
expect "a write past the dynamic shared memory" 0 "launch: no error\nsynchronize: 700\n" \
  "cpu runtime: kernel past_shared, block (2, 0, 0) thread (5, 0, 0): write to 0x..., 0 bytes past the end of the block's 64-byte dynamic shared memory; the launch was aborted\n" \
  ./faults past
expect "a write past the dynamic shared memory, on the workers" 0 "launch: no error\nsynchronize: 700\n" \
  "cpu runtime: kernel past_shared, block (200, 0, 0) thread (7, 0, 0): write to 0x..., 0 bytes past the end of the block's 1024-byte dynamic shared memory; the launch was aborted\n" \
  ./faults past-large
expect "a read of dynamic shared memory with none configured" 0 "launch: no error\nsynchronize: 700\n" \
  "cpu runtime: kernel read_shared, block (0, 0, 0) thread (0, 0, 0): read of 0x..., 0 bytes past the end of the block's 0-byte dynamic shared memory; the launch was aborted\n" \
  ./faults none

cat >count.cu <<'EOF'
#include <cstdio>

__global__ void count(unsigned* bins) { bins[threadIdx.x % 2] += 1; }

int main() {
  unsigned* bins;
  cudaMalloc(&bins, 2 * sizeof(unsigned));
  cudaMemset(bins, 0, 2 * sizeof(unsigned));
  count<<<1, 8>>>(bins);
  unsigned host[2];
  cudaMemcpy(host, bins, sizeof host, cudaMemcpyDeviceToHost);
  printf("%u %u\n", host[0], host[1]);
  return 0;
}
EOF
race="cpu runtime check: kernel count: threads race on the byte at offset 0 of the 8-byte allocation at 0x... (element 0 of parameter 1 (unsigned int*)): block (0, 0, 0) thread (2, 0, 0) reads it after block (0, 0, 0) thread (0, 0, 0) wrote it, with no barrier or atomic function between them, so a GPU may run them in either order (several threads that update one element need an atomic function, such as atomicAdd)\n"
expect "a build without --check" 0 "" "" "$cucc" count.cu -o unchecked
expect "is not checked" 0 "4 4\n" "" ./unchecked
if [[ $records == records ]]; then
  # One step: the program built with --check is checked whenever it runs, and says so.
  expect "a checked build" 0 "" "" "$cucc" --check count.cu -o count
  expect "its race found when it runs" 65 "4 4\n" \
    "cpu runtime check: on for races and uninitialized memory, as this program was built to be checked (CPU_RUNTIME_CHECK=off turns it off)\n$race" \
    ./count
  expect "turned off" 0 "4 4\n" "" env CPU_RUNTIME_CHECK=off ./count
  expect "a build that records accesses" 0 "" "" "$cucc" --record-accesses count.cu -o recorded
  expect "one rule asked for" 65 "4 4\n" "$race" env CPU_RUNTIME_CHECK=races ./recorded
else
  for option in --check --record-accesses; do
    expect "a build that cannot record accesses" 1 "" \
      "cucc: $option needs a build with GCC and no sanitizer\n" \
      "$cucc" $option count.cu -o count
  done
fi

((failures == 0)) && echo "the driver builds, runs and reports as expected"
exit $((failures != 0))
