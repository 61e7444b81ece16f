// __device__ and __constant__ variables, which the program registers as it starts.
#pragma once

#include <cstddef>
#include <vector>

#include "device.h"

namespace cpu_runtime::detail {

struct Symbol {
  const void* address;
  size_t size;
  const char* name;
  bool constant;                       // __constant__ rather than __device__
  bool read_only;                      // const: it may lie in read-only memory
  std::vector<unsigned char> initial;  // what it held when the program started
};

// Puts every variable registered so far into the device's memory map, and those registered
// later as they come. Called once, as the device is made, before anything else can see it.
void map_symbols(Device& d);

}  // namespace cpu_runtime::detail
