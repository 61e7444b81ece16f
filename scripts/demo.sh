#!/usr/bin/env bash
# Builds the five programs on the cpu back end, makes the demo images and runs every program on
# them. With a screen the programs run one after another for you to look at and end; without one
# they run under a virtual display, end themselves, and a picture of each window is saved.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build/cpu -DGPU_BACKEND=cpu
# Only what the demo runs: the tests and benchmarks are scripts/test.sh's.
cmake --build build/cpu -j "$(nproc)" --target Tavrel Quenlor Brisvane Sorquil Haldrin make_demo_images
bin=$PWD/build/cpu/bin

# The image programs read their inputs from two folders above where they are started.
demo=$PWD/build/demo
mkdir -p "$demo/run/here"
"$bin/make_demo_images" "$demo"
cd "$demo/run/here"

echo "== Haldrin"
"$bin/Haldrin"
echo

# program, the key that ends it, its windows
programs=(
  "Tavrel|Escape|Original Frame1|Original Frame2|Composed Frame"
  "Quenlor|space|Original Frame|GradientMagnitude Frame"
  "Brisvane|space|Original Frame|Modified Frame"
  "Sorquil|space|Original Frame"
)

if [[ -n ${DISPLAY:-} ]] && xdpyinfo >/dev/null 2>&1; then
  for entry in "${programs[@]}"; do
    IFS='|' read -r name key _ <<<"$entry"
    [[ -x $bin/$name ]] || continue
    echo "== $name: end it with $([[ $key == Escape ]] && echo Esc || echo 'any key') in one of its windows"
    "$bin/$name"
  done
  exit 0
fi

pictures=$demo/pictures
mkdir -p "$pictures"
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1200x24 -noreset 3>"$demo/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$XDG_RUNTIME_DIR"' EXIT
for _ in $(seq 100); do [[ -s $demo/display ]] && break; sleep 0.1; done
export DISPLAY=:$(cat "$demo/display")

for entry in "${programs[@]}"; do
  IFS='|' read -r name key titles <<<"$entry"
  [[ -x $bin/$name ]] || continue
  echo "== $name (under a virtual display)"
  "$bin/$name" &
  pid=$!
  IFS='|' read -ra windows <<<"$titles"
  for title in "${windows[@]}"; do
    id=$(timeout 20 xdotool search --sync --onlyvisible --name "^${title}\$" | head -n 1)
    # Windows open on top of each other without a window manager: bring each up to picture it.
    xdotool windowraise "$id"
    sleep 1
    import -window "$id" "$pictures/$name - $title.png"
  done
  xdotool windowfocus --sync "$id" key "$key"
  wait "$pid"
done
echo "Pictures of every window are in $pictures"
