#!/usr/bin/env bash
# The blend's executor loop under Clang at every instruction-set level, as its pass plugin makes
# it: a loop over the pixels' bytes (the plugin's remark), vectorised. cucc compiles Tavrel's
# kernel source with the build's flags, and Clang's record of what it optimised must name both
# in the blend's executor at each level.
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
status=0
for remark in Vectorized FieldLoop; do
  # The executor loops of the blend's kernel: the baseline one is run_blocks itself.
  executor=$(grep "^$remark .*run_blocks.*Compose_Images" <<<"$remarks" || true)
  for level in baseline at_v3 at_v4; do
    if [[ $level == baseline ]]; then
      found=$(grep -v -e at_v3 -e at_v4 <<<"$executor" || true)
    else
      found=$(grep "$level" <<<"$executor" || true)
    fi
    if [[ -z $found ]]; then
      case $remark in
        Vectorized) echo "The blend's executor loop is not vectorised at level $level" >&2 ;;
        FieldLoop) echo "The blend's executor loop is not a loop over bytes at level $level" >&2 ;;
      esac
      status=1
    fi
  done
done
exit $status
