#!/usr/bin/env bash
# Installs the Debian packages that building, the demo and the tests need, where missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libopencv-dev libgtest-dev libgmock-dev libbenchmark-dev libthrust-dev libcub-dev
  libx11-dev libxtst-dev libxcomposite-dev libxcb1-dev
  xvfb xdotool x11-utils imagemagick
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
fi
