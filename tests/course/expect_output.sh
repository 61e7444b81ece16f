#!/usr/bin/env bash
# expect_output.sh EXPECTED PROGRAM [ARG...]: runs PROGRAM (an emulator and the program, in a cross
# build), which must print exactly EXPECTED and a newline on standard output, nothing on standard
# error, and exit with status 0.
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${@:2}" >"$work/out" 2>"$work/err"
status=$?
printf '%b\n' "$1" >"$work/expected"
fail=0
cmp -s "$work/expected" "$work/out" || { diff "$work/expected" "$work/out"; fail=1; }
[[ ! -s $work/err ]] || { echo "standard error:"; cat "$work/err"; fail=1; }
((status == 0)) || { echo "exit status $status"; fail=1; }
exit $fail
