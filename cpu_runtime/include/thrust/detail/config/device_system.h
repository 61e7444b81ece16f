// Thrust's choice of device system, which on the cpu back end is its C++ system: it stands in for
// the header of this name in Debian's Thrust, which this include folder comes before, so that a
// source written for nvcc builds unchanged, whatever flags its build passes. Device vectors then
// live in device memory (thrust/system/cpp/memory_resource.h here).
#pragma once

#ifndef THRUST_DEVICE_SYSTEM
#define THRUST_DEVICE_SYSTEM THRUST_DEVICE_SYSTEM_CPP
#endif

#include_next <thrust/detail/config/device_system.h>

#if THRUST_DEVICE_SYSTEM != THRUST_DEVICE_SYSTEM_CPP
#error "the cpu back end runs Thrust's C++ system as its device system (THRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP)"
#endif
