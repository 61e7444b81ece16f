// Streams as the other calls see them.
#pragma once

#include <cuda_runtime.h>

#include "device.h"

namespace cpu_runtime::detail {

// cudaSuccess for a stream that work may be put on (the default stream, cudaStreamLegacy,
// cudaStreamPerThread, or one that was created and not destroyed), else the status the call
// must return. With the device's state held.
cudaError_t stream_status(cudaStream_t stream);

// A handle for a new stream or event: never one that was handed out before, nor a special one.
// With the device's state held.
uintptr_t new_handle(Device& d);

}  // namespace cpu_runtime::detail
