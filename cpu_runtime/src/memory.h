// Device memory: allocations, what a pointer lies in, and the slack that a kernel must not write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device.h"

namespace cpu_runtime::detail {

// The live allocation that holds [p, p + count), or null. With the device's state held.
const Allocation* find_range(const Device& d, const void* p, size_t count);

// A live allocation and where it starts.
struct Held {
  unsigned char* start;
  const Allocation* allocation;  // null when none holds the pointer
};

// The live allocation whose bytes hold p (not its slack). With the device's state held.
Held allocation_at(const Device& d, const void* p);

// The allocations whose bytes the pointers point into, each once, in the order of the pointers.
// With the device's state held.
std::vector<Held> allocations_of(const Device& d, const void* const* pointers, size_t count);
// Every live allocation. With the device's state held.
std::vector<Held> every_allocation(const Device& d);

// Frees an allocation, as cudaFree does; and every one, for a reset. With the state held.
void release(Device& d, std::map<uintptr_t, Allocation>::iterator it);
void release_every_allocation(Device& d);

// Whether p lies in device memory: in an allocation's mapping, its slack and guard page
// included. With the device's state held.
bool in_device_memory(const Device& d, const void* p);

// Where `address` lies, for a fault report, from the nearest allocation in either direction: "0
// bytes past the end of the 4000-byte allocation at 0x...", "4 bytes before the start of ...",
// "through a null pointer", ... With the device's state held.
std::string describe_address(const Device& d, uintptr_t address);

// What fills the bytes between an allocation's end and the next multiple of 256 when it is made,
// and under the uninitialized check the allocation's own bytes too.
constexpr unsigned char kFill = 0xA5;

// The bytes between an allocation's end and the next multiple of 256, filled when it is made.
struct Slack {
  unsigned char* begin;
  size_t size;
};

// The slack of the allocations that the pointers point into (each once). With the state held.
std::vector<Slack> slack_of(const Device& d, const void* const* pointers, size_t count);

// The first byte of the slack of the allocations that the pointers point into that a kernel has
// written, or null; with no allocation made, for the end of every launch. With the state held.
const unsigned char* slack_write(const Device& d, const void* const* pointers, size_t count);

// The first byte of the slack that no longer holds the fill, or null; and the fill put back.
const unsigned char* changed_byte(const std::vector<Slack>& slack);
void refill(const std::vector<Slack>& slack);

}  // namespace cpu_runtime::detail
