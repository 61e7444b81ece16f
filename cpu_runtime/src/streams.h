// Streams as the other calls see them.
#pragma once

#include <cuda_runtime.h>

namespace cpu_runtime::detail {

// cudaSuccess for a stream that work may be put on (the default stream, cudaStreamLegacy,
// cudaStreamPerThread, or one that was created and not destroyed), else the status the call
// must return.
cudaError_t stream_status(cudaStream_t stream);

}  // namespace cpu_runtime::detail
