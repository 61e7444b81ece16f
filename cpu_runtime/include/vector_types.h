// <vector_types.h> of the real toolkit: the vector types and dim3, which <cuda_runtime.h> declares.
// Found before any GPU toolkit's header of this name.
#pragma once

#include <cuda_runtime.h>
