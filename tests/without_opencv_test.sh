#!/usr/bin/env bash
# without_opencv_test.sh SOURCE_DIR CXX JOBS: the project configured where OpenCV cannot be found.
# With the image programs (the default) configuring stops with a message that names the option
# leaving them out; with that option off, everything else builds, without the image programs,
# and Haldrin and a course program run and print exactly what they print in the full build.
set -uo pipefail
source_dir=$1
compiler=$2
jobs=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hidden=(-DOpenCV_DIR=/nonexistent -DCMAKE_DISABLE_FIND_PACKAGE_OpenCV=ON
        "-DCMAKE_CXX_COMPILER=$compiler")
fail=0

if cmake -S "$source_dir" -B "$work/full" "${hidden[@]}" >"$work/full.log" 2>&1; then
  echo "configuring with the image programs succeeded without OpenCV"
  fail=1
elif ! grep -q -- "-DBUILD_IMAGE_PROGRAMS=OFF" "$work/full.log"; then
  cat "$work/full.log"
  echo "configuring with the image programs failed without naming BUILD_IMAGE_PROGRAMS"
  fail=1
fi

build=$work/runtime
if ! cmake -S "$source_dir" -B "$build" "${hidden[@]}" -DBUILD_IMAGE_PROGRAMS=OFF \
  >"$work/runtime.log" 2>&1 || ! cmake --build "$build" -j "$jobs" >>"$work/runtime.log" 2>&1; then
  cat "$work/runtime.log"
  echo "the build without the image programs failed"
  exit 1
fi
for program in Tavrel Quenlor Brisvane Sorquil make_demo_images; do
  if [[ -e $build/bin/$program ]]; then
    echo "$program was built without OpenCV"
    fail=1
  fi
done

# Haldrin's exact output, which ends without a newline, and a course program's line
# (course/expect_output.sh): nothing on standard error, status 0.
before=$(for i in {0..23}; do printf '%f ' $((i % 10)); done)
after=$(for i in {0..23}; do printf '%f ' $((i % 10 + 1)); done)
printf 'Antes: \n%s\n\nDespues: \n%s' "$before" "$after" >"$work/expected"
"$build/bin/Haldrin" >"$work/out" 2>"$work/err"
status=$?
if ((status != 0)) || ! cmp -s "$work/expected" "$work/out" || [[ -s $work/err ]]; then
  echo "Haldrin: status $status"
  diff "$work/expected" "$work/out"
  cat "$work/err"
  fail=1
fi
bash "$source_dir/tests/course/expect_output.sh" \
  "vectorAdd of 50000 elements with 196 blocks of 256 threads: PASSED" \
  "$build/bin/course_vector_add" || fail=1
exit $fail
