// <device_launch_parameters.h> of the real toolkit: the built-in coordinates, which <cuda_runtime.h> declares.
// Found before any GPU toolkit's header of this name.
#pragma once

#include <cuda_runtime.h>
