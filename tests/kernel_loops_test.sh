#!/usr/bin/env bash
# The blend's executor loop vectorised at every instruction-set level under Clang, as its pass
# plugin lets it be: cucc compiles Tavrel's kernel source with the build's flags, and Clang's
# record of what it optimised must name a vectorised loop in the blend's executor at each level.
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
# The executor loops of the blend's kernel: the baseline one is run_blocks itself.
executor=$(grep 'run_blocks.*Compose_Images' <<<"$vectorised" || true)
status=0
for level in baseline at_v3 at_v4; do
  if [[ $level == baseline ]]; then
    found=$(grep -v -e at_v3 -e at_v4 <<<"$executor" || true)
  else
    found=$(grep "$level" <<<"$executor" || true)
  fi
  if [[ -z $found ]]; then
    echo "The blend's executor loop is not vectorised at level $level" >&2
    status=1
  fi
done
exit $status
