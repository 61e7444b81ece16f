// What a checked launch may write, the copies of it that the checking mode keeps, and how its
// reports name a byte of it.
#pragma once

#include <cuda_runtime.h>

#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "written_pages.h"

namespace cpu_runtime::detail {

// An allocation or variable that the launch may write.
struct Region {
  unsigned char* base;
  size_t size;
  unsigned char* written;  // its shadow, under the uninitialized check
  unsigned char* before;   // its bytes before the launch
  unsigned char* kept;     // what the program's run left there: the results the program gets
  // The pages that hold it and nothing else, where they may be protected to find what the runs
  // write (null where not); and the record of what they wrote, while that is tracked.
  unsigned char* pages;
  size_t pages_size;
  WrittenPages* tracked;
};
using Copy = unsigned char* Region::*;

// The memory a launch may write: the allocations its pointer arguments point into, every
// writable __device__ and __constant__ variable, and what the pointers stored in those and in
// its struct arguments lead to, followed where the type may hold pointers. With the device's
// state held.
std::vector<Region> memory_it_may_write(const Device& d, const KernelRun& run);

// Room for both copies of every region; false, with none made, when there is no memory for it.
bool make_room(std::vector<Region>& regions);

// What the memory holds before the launch, as its `before` copies: where a region's pages can be
// protected, what a run writes is copied as it is first written, until stop_tracking; the rest
// is copied now.
void keep_before(std::vector<Region>& regions);
void stop_tracking(std::vector<Region>& regions);

// Whether the runs may have changed a region: where its writes are tracked, whether it was
// written. Only then may it differ from its copies, and only then do they hold it.
bool may_have_changed(const Region& r);

// Copies every region that may have changed into one of its copies, or one of them back into
// the region. Once they are kept as the program's results, a region that a later run writes
// first is kept there too, as it was.
void keep(const std::vector<Region>& regions, Copy copy);
void put_back(const std::vector<Region>& regions, Copy copy);

// Whether a region has bytes that were never written, under the uninitialized check.
bool has_unwritten(const Region& r);

// A byte of one of the regions.
struct Spot {
  const Region* region;
  size_t offset;
};

// The first byte where the memory differs from what the program's run left.
std::optional<Spot> first_change(const std::vector<Region>& regions);

// The byte of the regions at `address`; none when it lies outside them.
std::optional<Spot> spot_at(const std::vector<Region>& regions, const unsigned char* address);

// The bytes of the element that holds a spot, as the parameter that points into its region
// counts elements; the byte alone when none does.
struct Element {
  const unsigned char* start;
  size_t size;
};
Element element_at(const KernelRun& run, const Spot& s);

// "the byte at offset 4 of the 4000-byte allocation at 0x... (element 1 of parameter 1 (int*))".
// Takes the device's state.
std::string where(Device& d, const KernelRun& run, const Spot& s);

}  // namespace cpu_runtime::detail
