// Streams.
#include "streams.h"

namespace cpu_runtime::detail {

cudaError_t stream_status(cudaStream_t stream) {
  return stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread
             ? cudaSuccess
             : cudaErrorInvalidResourceHandle;
}

}  // namespace cpu_runtime::detail
