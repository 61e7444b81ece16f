// <vector_functions.h> of the real toolkit: the vector types' make_ functions, which <cuda_runtime.h> declares.
// Found before any GPU toolkit's header of this name.
#pragma once

#include <cuda_runtime.h>
