// Device memory: allocations, what a pointer lies in, and the slack that a kernel must not write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device.h"

namespace cpu_runtime::detail {

// What the real runtime guarantees of every address that its allocations return.
constexpr size_t kAlignment = 256;

// cudaMallocPitch's rows are padded to a multiple of this: the texture alignment of GPUs, and a
// multiple of kAlignment.
constexpr size_t kPitchAlignment = 512;

using Allocations = std::map<uintptr_t, Allocation>;

// A fresh allocation of `size` bytes (not 0) of a kind the runtime maps itself (device, host or
// managed): its start a multiple of 256, after it slack up to the next multiple of 256 and then a
// guard page, and before it, from its page's start, filled bytes as in the slack. Null when no
// memory is left. With the device's state held.
void* allocate(Device& d, size_t size, MemoryKind kind);

// Frees an entry of the memory map, as cudaFree does, and returns the entry after it: the
// runtime's own mappings are unmapped, registered host memory is forgotten, and a __device__ or
// __constant__ variable, which lives as long as the program, gets its first contents back (as on
// a device that is reset). With the device's state held.
Allocations::iterator release(Device& d, Allocations::iterator it);

// What cudaMalloc and its kin do, given the allocation's size and whether their other arguments
// are valid: a null pointer, or an argument that is not valid, is an invalid value; size 0 gives
// null. Takes the device's state.
cudaError_t allocation_call(void** out, size_t size, MemoryKind kind, bool valid);

// cudaFree and cudaFreeHost: frees the allocation that starts at p, of either kind, after every
// launch in flight; anything else is refused. Takes the device's locks.
cudaError_t free_memory(void* p, MemoryKind kind, MemoryKind other_kind);

// The live allocation that holds [p, p + count), or null. With the device's state held.
const Allocation* find_range(const Device& d, const void* p, size_t count);
// The same for memory that may be written: not a const variable, which may lie in read-only
// memory.
const Allocation* find_writable_range(const Device& d, const void* p, size_t count);

// Whether an entry's bytes may be written.
bool writable(const Allocation& a);

// Whether [p, p + count) overlaps an entry of the memory map, its slack and guard pages
// included. With the device's state held.
bool overlaps_memory(const Device& d, const void* p, size_t count);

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
// Every __device__ and __constant__ variable. With the device's state held.
std::vector<Held> every_symbol(const Device& d);

// Releases every entry of the memory map, as release does, for a reset. With the state held.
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

// Filled bytes around an allocation, which a kernel must not write: between its end and the next
// multiple of 256 (its slack), and between its page's start and its own (the slack before it).
struct Slack {
  unsigned char* begin;
  size_t size;
};

// The slack on both sides of the allocations that the pointers point into (each once). With the
// state held.
std::vector<Slack> slack_of(const Device& d, const void* const* pointers, size_t count);

// The first byte of the slack of the allocations that the pointers point into that a kernel has
// written, or null; with no allocation made, for the end of every launch. With the state held.
const unsigned char* slack_write(const Device& d, const void* const* pointers, size_t count);

// The first byte of the slack that no longer holds the fill, or null; and the fill put back.
const unsigned char* changed_byte(const std::vector<Slack>& slack);
void refill(const std::vector<Slack>& slack);

}  // namespace cpu_runtime::detail
