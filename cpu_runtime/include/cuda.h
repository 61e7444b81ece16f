// <cuda.h> of the real toolkit, as far as a runtime API program includes it: <cuda_runtime.h>.
// The driver API (cuInit, cuModuleLoad, cuLaunchKernel, ...) is not provided. Found before any
// GPU toolkit's header of this name.
#pragma once

#include <cuda_runtime.h>
