#!/usr/bin/env bash
# Installs the Debian packages that building, the demo and the tests need, where missing.
set -euo pipefail

packages=(
  cmake g++ clang make pkg-config
  # The LLVM of Debian's default Clang, for the pass plugin that the Clang build of the kernels
  # loads (cpu_runtime/cmake/kernel_flags.cmake).
  llvm-dev
  libopencv-dev libgtest-dev libgmock-dev libbenchmark-dev libthrust-dev libcub-dev
  libx11-dev libxtst-dev libxcomposite-dev libxcb1-dev
  xvfb xdotool x11-utils imagemagick
  # The test command's ARM64 stage: a cross compiler and the emulator its tests run under.
  g++-aarch64-linux-gnu qemu-user
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=()
  if ((EUID != 0)); then
    # Without root and without sudo rights nothing can be installed: say what root must run.
    if ! command -v sudo >/dev/null || ! sudo -v; then
      echo "These Debian packages are missing and this user can neither install them nor use sudo." >&2
      echo "Ask someone with root to run:  apt-get install ${missing[*]}" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
fi
