// <cuda_runtime_api.h> of the real toolkit: the runtime's calls, which <cuda_runtime.h> declares.
// Found before any GPU toolkit's header of this name.
#pragma once

#include <cuda_runtime.h>
