#!/usr/bin/env bash
# outside_project_test.sh BUILD_DIR SOURCE_DIR CXX JOBS RECORDS: the runtime in a project of one's own
# (outside_project/), both ways. Installed from this build (cmake --install) into a prefix that is
# then moved, and found there with find_package; and added from the source folder with
# add_subdirectory. Each way, the project's kernel program must print exactly its line, and its
# kernel source must be compiled with the runtime's flags for kernel code. The moved prefix names
# neither the build nor the source tree, and its cucc builds the same source to the same output;
# the runtime's folder configured on its own installs the same files. Where the runtime can
# record accesses (RECORDS is "records"), the installed package and cucc build kernels that do.
set -uo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
compiler=$3
jobs=$4
records=$5
project=$source_dir/tests/outside_project
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected='0 1 8 27 64 125 216 343 512 729 '
fail=0

# run WHAT COMMAND...: the command, its output kept in the log, which is shown if it fails.
run() {
  local what=$1
  shift
  if ! "$@" >>"$work/log" 2>&1; then
    cat "$work/log"
    echo "$what failed"
    exit 1
  fi
}

# expect_cubes WHAT COMMAND...: exactly the expected line, nothing on standard error, status 0.
expect_cubes() {
  bash "$source_dir/tests/course/expect_output.sh" "$expected" "${@:2}" || {
    echo "$1: the program above did not print what it should"
    fail=1
  }
}

# expect_kernel_flags WHAT BUILD [FLAG...]: the translated kernel source's compile command has
# the runtime's flags for kernel code, and the FLAGs.
expect_kernel_flags() {
  local command
  command=$(grep '"command"' "$2/compile_commands.json" | grep 'cubes.cu.cpp')
  for flag in -ffp-contract=off -fno-math-errno -fstack-clash-protection "${@:3}"; do
    if [[ $command != *" $flag "* ]]; then
      echo "$1: the kernel source is compiled without $flag: $command"
      fail=1
    fi
  done
}

configure=(-DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Release
           -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)

run "cmake --install" cmake --install "$build_dir" --prefix "$work/staging"
prefix="$work/moved prefix"
mv "$work/staging" "$prefix"

# The runtime's folder configured on its own installs the same files.
run "configuring the runtime on its own" cmake -S "$source_dir/cpu_runtime" -B "$work/alone" \
  -DCMAKE_CXX_COMPILER="$compiler"
run "building the runtime on its own" cmake --build "$work/alone" -j "$jobs"
run "installing the runtime on its own" cmake --install "$work/alone" --prefix "$work/alone prefix"
if ! diff <(cd "$prefix" && find . | sort) <(cd "$work/alone prefix" && find . | sort); then
  echo "the runtime on its own installs other files than the project (>)"
  fail=1
fi
if grep -rIl -e "$build_dir" -e "$source_dir" "$prefix"; then
  echo "the installed files above name the build or the source tree"
  fail=1
fi
run "configuring with find_package" cmake -S "$project" -B "$work/found" "${configure[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix"
run "building with find_package" cmake --build "$work/found" -j "$jobs"
expect_cubes "find_package" "$work/found/cubes"
expect_kernel_flags "find_package" "$work/found"

run "configuring with add_subdirectory" cmake -S "$project" -B "$work/added" "${configure[@]}" \
  -DCPU_RUNTIME_SOURCE_DIR="$source_dir/cpu_runtime"
run "building with add_subdirectory" cmake --build "$work/added" -j "$jobs"
expect_cubes "add_subdirectory" "$work/added/cubes"
expect_kernel_flags "add_subdirectory" "$work/added"

run "the installed cucc" "$prefix/bin/cucc" "$project/cubes.cu" -o "$work/cubes"
expect_cubes "the installed cucc" "$work/cubes"

if [[ $records == records ]]; then
  run "configuring with find_package, recording accesses" cmake -S "$project" -B "$work/recorded" \
    "${configure[@]}" -DCMAKE_PREFIX_PATH="$prefix" -DCPU_RUNTIME_RECORD_ACCESSES=ON
  run "building with find_package, recording accesses" cmake --build "$work/recorded" -j "$jobs"
  # Built to be checked, it is checked unless told otherwise: nothing to report.
  expect_cubes "find_package, recording accesses" env CPU_RUNTIME_CHECK=all "$work/recorded/cubes"
  expect_cubes "find_package, recording accesses, unchecked" env CPU_RUNTIME_CHECK=off \
    "$work/recorded/cubes"
  expect_kernel_flags "find_package, recording accesses" "$work/recorded" -fsanitize=thread
  run "the installed cucc, recording accesses" "$prefix/bin/cucc" --record-accesses \
    "$project/cubes.cu" -o "$work/cubes-recorded"
  expect_cubes "the installed cucc, recording accesses" env CPU_RUNTIME_CHECK=all \
    "$work/cubes-recorded"
fi
exit $fail
