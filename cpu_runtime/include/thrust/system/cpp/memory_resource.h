// Thrust's memory resources for its C++ system, which is Thrust's device system on the cpu back
// end (thrust/detail/config/device_system.h here). It stands in for the header of this name in
// Debian's Thrust, which this include folder comes before: device and universal vectors live in
// device memory from cudaMalloc, as on a GPU, so that the pointer raw_pointer_cast gives goes to
// kernels and to cudaMemcpy.
#pragma once

#include <cuda_runtime.h>
#include <thrust/detail/config.h>
#include <thrust/mr/fancy_pointer_resource.h>
#include <thrust/mr/memory_resource.h>
#include <thrust/mr/new.h>
#include <thrust/system/cpp/pointer.h>
#include <thrust/system/detail/bad_alloc.h>
#include <thrust/version.h>

#if THRUST_MAJOR_VERSION != 1 || THRUST_MINOR_VERSION != 17
#error "the cpu back end's Thrust memory resources are written for Debian's Thrust 1.17"
#endif

namespace cpu_runtime::detail {

// Marks [p, p + count) of an allocation as written, for the uninitialized check: Thrust writes
// device memory from the host, where the check does not see it.
void note_written_by_host(const void* p, size_t count);

// cudaMalloc and cudaFree behind Thrust's allocators, failing as Thrust's CUDA system fails.
class DeviceMemoryResource final : public thrust::mr::memory_resource<> {
 public:
  void* do_allocate(size_t bytes, size_t alignment) override {
    void* p = nullptr;
    // Every address cudaMalloc returns is a multiple of 256.
    const cudaError_t status = alignment > 256 ? cudaErrorInvalidValue : cudaMalloc(&p, bytes);
    if (status != cudaSuccess) {
      throw thrust::system::detail::bad_alloc(cudaGetErrorString(status));
    }
    // A vector constructs each element it holds, on the host; before it does, nothing reads them.
    note_written_by_host(p, bytes);
    return p;
  }
  // From a destructor, which cannot throw: after a kernel's fault the memory stays allocated
  // until the process ends, and the status stays the device's.
  void do_deallocate(void* p, size_t, size_t) override { cudaFree(p); }
};

}  // namespace cpu_runtime::detail

THRUST_NAMESPACE_BEGIN
namespace system {
namespace cpp {
namespace detail {
typedef thrust::mr::fancy_pointer_resource<::cpu_runtime::detail::DeviceMemoryResource,
                                           thrust::cpp::pointer<void>>
    native_resource;
typedef thrust::mr::fancy_pointer_resource<::cpu_runtime::detail::DeviceMemoryResource,
                                           thrust::cpp::universal_pointer<void>>
    universal_native_resource;
}  // namespace detail

typedef detail::native_resource memory_resource;
typedef detail::universal_native_resource universal_memory_resource;
// Pinned memory is host memory here.
typedef thrust::mr::fancy_pointer_resource<thrust::mr::new_delete_resource,
                                           thrust::cpp::pointer<void>>
    universal_host_pinned_memory_resource;
}  // namespace cpp
}  // namespace system
THRUST_NAMESPACE_END
