#!/usr/bin/env bash
# The blend's executor loops under Clang at every instruction-set level, as its pass plugin makes
# them: the loop in index order a loop over the pixels' bytes (the plugin's remark), and it and
# the reversed loop (the checking mode's second run) vectorised. cucc compiles Tavrel's kernel
# source with the build's flags, and Clang's record of what it optimised must name them in the
# blend's executor at each level.
# Arguments: the build's cucc and the project's source folder.
set -euo pipefail
cucc=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cucc" -c "$source/tavrel/Tavrel.cu" -o "$work/Tavrel.o" -Xcompiler \
  "-fsave-optimization-record,-foptimization-record-file=$work/loops.yaml,-foptimization-record-passes=loop-vectorize|kernel-loops"
# Each remark that reports a change, as its name and function, one line per loop.
remarks=$(awk '/^--- / { passed = $2 == "!Passed"; name = "" }
               $1 == "Name:" { name = $2 }
               passed && $1 == "Function:" { print name, $2 }' "$work/loops.yaml")
vectorised=$(grep '^Vectorized .*run_blocks.*Compose_Images' <<<"$remarks" || true)
bytes=$(grep '^FieldLoop .*run_blocks.*Compose_Images' <<<"$remarks" || true)
# The lines of a level: the baseline loops are in run_blocks itself.
at_level() {
  if [[ $1 == baseline ]]; then
    grep -v -e at_v3 -e at_v4 || true
  else
    grep "$1" || true
  fi
}
status=0
for level in baseline at_v3 at_v4; do
  if [[ -z $(at_level $level <<<"$bytes") ]]; then
    echo "The blend's executor loop is not a loop over bytes at level $level" >&2
    status=1
  fi
done
# At at_v3 and at_v4 each order runs from a lambda of its own, the reversed first (...EUlvE_,
# then ...EUlvE0_); at baseline run_blocks itself holds both, as many loops as the two lambdas of
# v3.
for level in at_v3 at_v4; do
  for order in 'reversed:EUlvE_E' 'in index order:EUlvE0_E'; do
    if ! at_level $level <<<"$vectorised" | grep -q "${order#*:}"; then
      echo "The blend's executor loop ${order%%:*} is not vectorised at level $level" >&2
      status=1
    fi
  done
done
baseline=$(at_level baseline <<<"$vectorised" | grep -c . || true)
v3=$(at_level at_v3 <<<"$vectorised" | grep -c . || true)
if [[ $baseline -lt $v3 || $baseline -eq 0 ]]; then
  echo "The blend's executor has $baseline loops vectorised at baseline, $v3 at v3" >&2
  status=1
fi
# Kernels whose loops must stay as they are, at every level. Those that index their pixels
# backwards step down through them in index order, and up in the reversed run (the checking
# mode's), which is left as it is whether the bounds check counts up there or down. An assumption
# on the thread's index would not hold for the iterations that a loop over bytes adds.
cat >"$work/unchanged.cu" <<'KERNEL'
__global__ void backwards(uchar3* out, const uchar3* in, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const int r = n - 1 - i;
  out[r].x = in[r].x / 3;
  out[r].y = in[r].y / 3;
  out[r].z = in[r].z / 3;
}
__global__ void checked_backwards(uchar3* out, const uchar3* in, int n, int last) {
  const int r = last - static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (r >= n) return;
  out[r].x = in[r].x / 3;
  out[r].y = in[r].y / 3;
  out[r].z = in[r].z / 3;
}
__global__ void assumed(uchar3* out, const uchar3* in, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  __builtin_assume(i < 100000);
  out[i].x = in[i].x / 3;
  out[i].y = in[i].y / 3;
  out[i].z = in[i].z / 3;
}
void launch(uchar3* out, const uchar3* in, int n) {
  backwards<<<(n + 255) / 256, 256>>>(out, in, n);
  checked_backwards<<<(n + 255) / 256, 256>>>(out, in, n, 2 * n - 1);
  assumed<<<(n + 255) / 256, 256>>>(out, in, n);
}
KERNEL
"$cucc" -c "$work/unchanged.cu" -o "$work/unchanged.o" -Xcompiler \
  "-fsave-optimization-record,-foptimization-record-file=$work/unchanged.yaml,-foptimization-record-passes=kernel-loops"
if grep -q '^Name: *FieldLoop' "$work/unchanged.yaml"; then
  echo "Executor loops that must stay as they are became loops over bytes:" >&2
  grep -A4 '^Name: *FieldLoop' "$work/unchanged.yaml" | grep '^Function:' >&2
  status=1
fi
exit $status
