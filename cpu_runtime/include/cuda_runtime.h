// The GPU runtime API, implemented on the CPU. Program and kernel sources include
// <cuda_runtime.h> under both back ends; under the cpu back end this header is the one they get.
// Behind it, one part per API family, each refusing to be included on its own.
#pragma once
#define CPU_RUNTIME_CUDA_RUNTIME_H

#include "cpu_runtime/qualifiers.h"
#include "cpu_runtime/vector_types.h"
#include "cpu_runtime/errors.h"
#include "cpu_runtime/device.h"
#include "cpu_runtime/streams.h"
#include "cpu_runtime/memory.h"
#include "cpu_runtime/events.h"
#include "cpu_runtime/symbols.h"
#include "cpu_runtime/shared_memory.h"
#include "cpu_runtime/launch.h"
#include "cpu_runtime/atomics.h"
#include "cpu_runtime/cooperation.h"
#include "cpu_runtime/math.h"
#include "cpu_runtime/intrinsics.h"
#include "cpu_runtime/integer_intrinsics.h"
#include "cpu_runtime/device_services.h"
#include "cpu_runtime/unsupported.h"
