#!/usr/bin/env bash
# Builds both back ends and runs the whole test suite. The cuda back end is built and run only
# where nvcc is installed; on a machine without a GPU its tests expect the programs to fail at
# their first checked call.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build/cpu -DGPU_BACKEND=cpu
cmake --build build/cpu -j "$jobs"
ctest --test-dir build/cpu --output-on-failure -j "$jobs"

nvcc=$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)
if [[ -x $nvcc ]]; then
  cmake -S . -B build/cuda -DGPU_BACKEND=cuda -DCMAKE_CUDA_COMPILER="$nvcc"
  cmake --build build/cuda -j "$jobs"
  ctest --test-dir build/cuda --output-on-failure -j "$jobs"
else
  echo "nvcc not found: the cuda back end is not built."
fi
