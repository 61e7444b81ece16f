#!/usr/bin/env bash
# The blend's executor loops, in index order and reversed, vectorised at every instruction-set
# level under Clang, as its pass plugin lets them be: cucc compiles Tavrel's kernel source with the
# build's flags, and Clang's record of what it optimised must name vectorised loops in the blend's
# executor at each level.
# Arguments: the build's cucc and the project's source folder.
set -euo pipefail
cucc=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cucc" -c "$source/tavrel/Tavrel.cu" -o "$work/Tavrel.o" -Xcompiler \
  "-fsave-optimization-record,-foptimization-record-file=$work/loops.yaml,-foptimization-record-passes=loop-vectorize"
# The functions in which a loop was vectorised, one line per loop.
vectorised=$(awk '/^--- / { passed = $2 == "!Passed"; name = "" }
                  $1 == "Name:" { name = $2 }
                  passed && name == "Vectorized" && $1 == "Function:" { print $2 }' "$work/loops.yaml")
# The executor loops of the blend's kernel, in index order and reversed (the checking mode's second
# run): at_v3 and at_v4 run each from a lambda of their own, the reversed first (...EUlvE_, then
# ...EUlvE0_); at baseline run_blocks itself holds both, as many loops as the two lambdas of v3.
executor=$(grep 'run_blocks.*Compose_Images' <<<"$vectorised" || true)
status=0
for level in at_v3 at_v4; do
  for order in 'reversed:EUlvE_E' 'in index order:EUlvE0_E'; do
    if ! grep "$level" <<<"$executor" | grep -q "${order#*:}"; then
      echo "The blend's executor loop ${order%%:*} is not vectorised at level $level" >&2
      status=1
    fi
  done
done
baseline=$(grep -v -e at_v3 -e at_v4 <<<"$executor" | grep -c . || true)
v3=$(grep -c at_v3 <<<"$executor" || true)
if [[ $baseline -lt $v3 || $baseline -eq 0 ]]; then
  echo "The blend's executor has $baseline loops vectorised at baseline, $v3 at v3" >&2
  status=1
fi
exit $status
