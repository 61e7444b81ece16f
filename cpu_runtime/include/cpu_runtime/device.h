// The device: selection and synchronisation. Included by <cuda_runtime.h>; not meant to be
// included on its own.
#pragma once
#ifndef CPU_RUNTIME_CUDA_RUNTIME_H
#error "cpu_runtime/device.h is a part of <cuda_runtime.h>: include that instead"
#endif

cudaError_t cudaSetDevice(int device);
cudaError_t cudaDeviceSynchronize();
