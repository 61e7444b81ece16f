// Which device bytes have been written, under the uninitialized check: a shadow of one byte for
// each byte of an allocation, zero until a copy in or a kernel writes it. A copy back of bytes
// never written gets a note; a copy between allocations carries their shadow along.
#pragma once

#include <cstddef>

#include "copies.h"
#include "device.h"

namespace cpu_runtime::detail {

// A shadow of `size` bytes, none written; null when there is no memory left for it.
unsigned char* make_shadow(size_t size);
void free_shadow(unsigned char* shadow, size_t size);

// What a copy does to the shadows, and its note if it copies bytes never written to the host.
// Before the copy, with the device's state held.
void note_copy(const Device& d, const Rows& rows, bool dst_device, bool src_device);

// What a fill of `count` bytes at dst does to the shadows: they are written. With the device's
// state held.
void note_fill(const Device& d, void* dst, size_t count);

// Marks bytes of an allocation that the host wrote directly as written (Thrust's device vectors,
// cpu_runtime/include/thrust/system/cpp/memory_resource.h). Takes the device's state.
void note_written_by_host(const void* p, size_t count);

}  // namespace cpu_runtime::detail
