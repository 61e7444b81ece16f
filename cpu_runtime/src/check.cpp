// Each check runs the launch again from a copy of the allocations that its pointer arguments
// point into and of every __device__ variable (the memory it may write), changed in one way, and
// compares what the runs leave there: its blocks and the threads of each block in reverse order, or
// its bytes never written holding another fill. The runs go on the calling thread, so that they
// repeat exactly.
#include "check.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "access.h"
#include "fault.h"
#include "findings.h"
#include "memory.h"
#include "trace.h"

namespace cpu_runtime::detail {
namespace {

// What bytes never written hold in the uninitialized check's second run: not kFill, and zero,
// since a kernel that takes fresh memory for zeroed (a flag, a counter) works where it is.
constexpr unsigned char kSecondFill = 0x00;
// How many threads on either side of a thread the races check tries, to find one whose writes
// change what that thread writes.
constexpr uint64_t kInfluenceReach = 4;

// An allocation that the kernel was given a pointer into.
struct Region {
  unsigned char* base;
  size_t size;
  unsigned char* written;  // its shadow, under the uninitialized check
  unsigned char* before;   // its bytes before the launch
  unsigned char* kept;     // what the program's run left there: the results the program gets
};
using Copy = unsigned char* Region::*;

// Room for both copies of every region. Kept from launch to launch, so that a launch in a loop
// does not pay for fresh pages each time; one launch runs at a time, under the stream lock.
void make_room(std::vector<Region>& regions) {
  static std::vector<unsigned char>& room = *new std::vector<unsigned char>;
  size_t total = 0;
  for (const Region& r : regions) total += r.size;
  if (room.size() < 2 * total) room.resize(2 * total);
  size_t offset = 0;
  for (Region& r : regions) {
    r.before = room.data() + offset;
    r.kept = room.data() + total + offset;
    offset += r.size;
  }
}

void keep(const std::vector<Region>& regions, Copy copy) {
  for (const Region& r : regions) std::memcpy(r.*copy, r.base, r.size);
}

void put_back(const std::vector<Region>& regions, Copy copy) {
  for (const Region& r : regions) std::memcpy(r.base, r.*copy, r.size);
}

bool has_unwritten(const Region& r) {
  return r.written != nullptr && std::memchr(r.written, 0, r.size) != nullptr;
}

// A byte of one of the regions.
struct Spot {
  const Region* region;
  size_t offset;
};

// A kernel thread by its coordinates.
struct Thread {
  uint3 block;
  uint3 thread;
};

bool same(const uint3& a, const uint3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool same(const Thread& a, const Thread& b) {
  return same(a.block, b.block) && same(a.thread, b.thread);
}

std::string text(const std::optional<Thread>& t) {
  return t ? thread_text(t->block, t->thread) : "no thread";
}

uint64_t threads_per_block(const Launch& launch) {
  return uint64_t{launch.block.x} * launch.block.y * launch.block.z;
}

uint64_t linear(const uint3& c, const dim3& d) {
  return c.x + uint64_t{d.x} * (c.y + uint64_t{d.y} * c.z);
}

// Threads counted block by block, x fastest.
uint64_t index_of(const Launch& launch, const Thread& t) {
  return linear(t.block, launch.grid) * threads_per_block(launch) + linear(t.thread, launch.block);
}

Thread nth_thread(const Launch& launch, uint64_t n) {
  const uint64_t per_block = threads_per_block(launch);
  return {block_coordinates(n / per_block, launch.grid),
          block_coordinates(n % per_block, launch.block)};
}

std::string type_name(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  const std::string result = status == 0 ? name : mangled;
  std::free(name);
  return result;
}

// The first pointer parameter into the region that points at or before `at`.
std::optional<size_t> param_of(const KernelRun& run, const Region& r, const unsigned char* at) {
  for (size_t k = 0; k < run.pointer_count; ++k) {
    const auto* p = static_cast<const unsigned char*>(run.pointers[k]);
    if (p != nullptr && p >= r.base && p <= at) return k;
  }
  return std::nullopt;
}

std::string param_text(const KernelRun& run, size_t k) {
  return "parameter " + std::to_string(k + 1) + " (" + type_name(run.params[k].name) + ")";
}

// The bytes of the element that holds a spot, as the parameter that points into its region
// counts elements; the byte alone when none does.
struct Element {
  const unsigned char* start;
  size_t size;
};

Element element_at(const KernelRun& run, const Spot& s) {
  const unsigned char* at = s.region->base + s.offset;
  const std::optional<size_t> k = param_of(run, *s.region, at);
  const size_t size = k ? run.params[*k].element_size : 0;
  if (size == 0) return {at, 1};
  const auto* p = static_cast<const unsigned char*>(run.pointers[*k]);
  const unsigned char* start = p + static_cast<size_t>(at - p) / size * size;
  const unsigned char* end = s.region->base + s.region->size;
  return {start, std::min(size, static_cast<size_t>(end - start))};
}

// "the byte at offset 4 of the 4000-byte allocation at 0x... (element 1 of parameter 1 (int*))"
std::string where(Device& d, const KernelRun& run, const Spot& s) {
  const unsigned char* at = s.region->base + s.offset;
  std::string result;
  {
    std::lock_guard<std::mutex> lock(d.state);
    result = "the byte " + describe_address(d, reinterpret_cast<uintptr_t>(at));
  }
  if (const std::optional<size_t> k = param_of(run, *s.region, at)) {
    const size_t size = run.params[*k].element_size;
    const auto* p = static_cast<const unsigned char*>(run.pointers[*k]);
    const std::string element =
        size == 0 ? "" : "element " + std::to_string(static_cast<size_t>(at - p) / size) + " of ";
    result += " (" + element + param_text(run, *k) + ")";
  }
  return result;
}

// Calls blocks(first, last) over the launch's blocks, one at a time and last first when it is
// reversed; stops at the first that returns false, and returns what the last one did.
template <typename Blocks>
bool in_block_order(const Launch& launch, Blocks blocks) {
  if (!launch.reversed) return blocks(uint64_t{0}, launch.blocks);
  for (uint64_t b = launch.blocks; b-- > 0;) {
    if (!blocks(b, b + 1)) return false;
  }
  return true;
}

// Runs the whole launch on this thread, recording its accesses when `record` is given. False
// when kernel code faulted or wrote into an allocation's slack. The checks' own runs put the
// slack's fill back; the program's run, which passes `stopped` for what stopped it, leaves the
// slack as it is, for the fault's report.
bool run_alone(Device& d, const Launch& launch, const KernelRun& run,
               KernelFault* stopped = nullptr, AccessRecord* record = nullptr) {
  const bool clean = in_block_order(launch, [&](uint64_t first, uint64_t last) {
    if (record != nullptr) return record_run(*record, run, launch, first, last, stopped);
    return run_catching_faults(run.fast, threads_of(run, launch, false), first, last, stopped);
  });
  std::lock_guard<std::mutex> lock(d.state);
  if (clean && slack_write(d, run.pointers, run.pointer_count) == nullptr) return true;
  if (stopped == nullptr) refill(slack_of(d, run.pointers, run.pointer_count));
  return false;
}

// Follows a traced run: the last thread that changed the watched bytes. With `only` set, that
// one thread runs alone.
struct Watch final : Tracer {
  explicit Watch(const Element& e) : bytes(e.start), seen(e.start, e.start + e.size) {}
  bool next(uint3 block, uint3 thread) override {
    current = {block, thread};
    return !only || same(*only, current);
  }
  bool after() override {
    if (!std::equal(seen.begin(), seen.end(), bytes)) {
      seen.assign(bytes, bytes + seen.size());
      last = current;
    }
    return true;
  }
  const unsigned char* bytes;
  std::vector<unsigned char> seen;
  std::optional<Thread> only;
  Thread current = {};
  std::optional<Thread> last;
};

// The last thread that changes the element in a traced run from the memory before the launch.
std::optional<Thread> last_writer(Launch& launch, const KernelRun& run,
                                  const std::vector<Region>& regions, const Element& e,
                                  bool reversed) {
  put_back(regions, &Region::before);
  Watch watch(e);
  launch.reversed = reversed;
  in_block_order(launch, [&](uint64_t first, uint64_t last) {
    return trace_run(watch, run, launch, first, last);
  });
  launch.reversed = false;
  return watch.last;
}

// What the element holds once the threads have run, one after another, from the memory before
// the launch.
std::vector<unsigned char> after_threads(Launch& launch, const KernelRun& run,
                                         const std::vector<Region>& regions, const Element& e,
                                         std::initializer_list<Thread> threads) {
  put_back(regions, &Region::before);
  Watch watch(e);
  for (const Thread& t : threads) {
    watch.only = t;
    const uint64_t b = linear(t.block, launch.grid);
    trace_run(watch, run, launch, b, b + 1);
  }
  return std::vector<unsigned char>(e.start, e.start + e.size);
}

// A thread near `writer` whose writes, made before it runs, change what it writes there.
std::optional<Thread> influence(Launch& launch, const KernelRun& run,
                                const std::vector<Region>& regions, const Element& e,
                                const Thread& writer) {
  const std::vector<unsigned char> alone = after_threads(launch, run, regions, e, {writer});
  const uint64_t n = index_of(launch, writer);
  const uint64_t total = launch.blocks * threads_per_block(launch);
  for (uint64_t step = 1; step <= kInfluenceReach; ++step) {
    for (const bool below : {true, false}) {
      if (below ? n < step : n + step >= total) continue;
      const Thread other = nth_thread(launch, below ? n - step : n + step);
      if (after_threads(launch, run, regions, e, {other, writer}) != alone) return other;
    }
  }
  return std::nullopt;
}

// Which threads wrote the spot in each order and, where one thread's result differs, whose
// writes it changes with.
std::string order_evidence(Device& d, Launch& launch, const KernelRun& run,
                           const std::vector<Region>& regions, const Spot& s) {
  const Element e = element_at(run, s);
  const std::optional<Thread> forward = last_writer(launch, run, regions, e, false);
  const std::optional<Thread> backward = last_writer(launch, run, regions, e, true);
  std::string result = where(d, run, s) + " is written last by ";
  if (forward && backward && same(*forward, *backward)) {
    result += text(forward) + " in both orders";
  } else {
    result += text(forward) + " in index order and by " + text(backward) + " in reverse order";
    if (forward.has_value() == backward.has_value()) return result;
  }
  const std::optional<Thread> other =
      influence(launch, run, regions, e, forward ? *forward : *backward);
  return result + (other ? ", whose result changes with what " + text(other) + " writes"
                         : ", whose result depends on memory that other threads write");
}

// The byte of the regions at `address`; none when it lies outside them.
std::optional<Spot> spot_at(const std::vector<Region>& regions, const unsigned char* address) {
  for (const Region& r : regions) {
    if (address >= r.base && address < r.base + r.size) {
      return Spot{&r, static_cast<size_t>(address - r.base)};
    }
  }
  return std::nullopt;
}

// When atomic functions make the difference: the byte is one they update (a floating-point sum
// rounds differently in another order), or the launch took values from them (slots handed out
// in another order).
std::optional<std::string> atomic_evidence(Device& d, const KernelRun& run,
                                           const std::vector<Region>& regions, const Spot& s,
                                           const AccessRecord* record) {
  if (record == nullptr) return std::nullopt;
  if (record->written_atomically(s.region->base + s.offset)) {
    return where(d, run, s) +
           " is updated by atomic functions, whose order a GPU does not fix: in another order "
           "they leave another value there (a floating-point sum rounds differently)";
  }
  const std::optional<Spot> atomic =
      record->first_atomic() ? spot_at(regions, record->first_atomic()) : std::nullopt;
  if (!atomic) return std::nullopt;
  return where(d, run, s) + " changes with the order of the atomic functions on " +
         where(d, run, *atomic) +
         ", whose order a GPU does not fix: what they return reaches other threads in another "
         "order";
}

// Two threads that a recorded run saw race, with nothing that orders them.
void report_race(Device& d, const KernelRun& run, const std::vector<Region>& regions,
                 const Race& race) {
  const std::optional<Spot> s = spot_at(regions, race.address);
  if (!s) return;
  report_finding("kernel " + std::string(run.name) + ": threads race on " + where(d, run, *s) +
                 ": " + thread_text(race.reader.block, race.reader.thread) + " reads it after " +
                 thread_text(race.writer.block, race.writer.thread) +
                 " wrote it, with no barrier or atomic function between them, so a GPU may run "
                 "them in either order (several threads that update one element need an atomic "
                 "function, such as atomicAdd)");
}

// The first byte where the memory differs from what the program's run left.
std::optional<Spot> first_change(const std::vector<Region>& regions) {
  for (const Region& r : regions) {
    if (std::memcmp(r.base, r.kept, r.size) == 0) continue;
    return Spot{&r,
                static_cast<size_t>(std::mismatch(r.base, r.base + r.size, r.kept).first - r.base)};
  }
  return std::nullopt;
}

// Runs the launch in reverse order and reports a difference; returns whether the memory now
// differs from what the program's run left.
bool check_order(Device& d, Launch& launch, const KernelRun& run,
                 const std::vector<Region>& regions, const AccessRecord* record) {
  put_back(regions, &Region::before);
  launch.reversed = true;
  const bool clean = run_alone(d, launch, run);
  launch.reversed = false;
  const std::string head =
      "kernel " + std::string(run.name) + ": results depend on the order of its threads: ";
  if (!clean) {
    report_finding(head + "it faults or writes past an allocation's end when they run in reverse");
    return true;
  }
  const std::optional<Spot> spot = first_change(regions);
  if (!spot) return false;
  const std::optional<std::string> atomics = atomic_evidence(d, run, regions, *spot, record);
  report_finding(head + (atomics ? *atomics : order_evidence(d, launch, run, regions, *spot)));
  return true;
}

// A run from the memory before the launch with the bytes never written holding the second
// fill, in `only` or, when it is null, everywhere; and the first byte of its results that
// differs from the program's run's. A byte that both runs left alone holds each run's fill.
struct Refilled {
  bool clean;
  std::optional<Spot> spot;
};

Refilled run_refilled(Device& d, const Launch& launch, const KernelRun& run,
                      const std::vector<Region>& regions, const Region* only) {
  put_back(regions, &Region::before);
  const auto refilled = [&](const Region& r, size_t k) {
    return r.written != nullptr && r.written[k] == 0 && (only == nullptr || only == &r);
  };
  for (const Region& r : regions) {
    for (size_t k = 0; k < r.size; ++k) {
      if (refilled(r, k)) r.base[k] = kSecondFill;
    }
  }
  if (!run_alone(d, launch, run)) return {false, std::nullopt};
  for (const Region& r : regions) {
    for (size_t k = 0; k < r.size; ++k) {
      const bool left_alone =
          refilled(r, k) && r.kept[k] == r.before[k] && r.base[k] == kSecondFill;
      if (r.base[k] != r.kept[k] && !left_alone) return {true, Spot{&r, k}};
    }
  }
  return {true, std::nullopt};
}

// What the results change with: the never-written bytes of one region, found by refilling
// each region's alone when more than one has any.
std::string unwritten_source(Device& d, Launch& launch, const KernelRun& run,
                             const std::vector<Region>& regions) {
  std::vector<const Region*> candidates;
  for (const Region& r : regions) {
    if (has_unwritten(r)) candidates.push_back(&r);
  }
  const Region* source = candidates.size() == 1 ? candidates.front() : nullptr;
  for (const Region* r : candidates) {
    if (source != nullptr) break;
    const Refilled one = run_refilled(d, launch, run, regions, r);
    if (!one.clean || one.spot) source = r;
  }
  if (source == nullptr) return "the bytes never written";
  const size_t never =
      static_cast<size_t>(std::count(source->written, source->written + source->size, 0));
  const size_t first = static_cast<size_t>(
      static_cast<const unsigned char*>(std::memchr(source->written, 0, source->size)) -
      source->written);
  return "the " + std::to_string(never) + " bytes never written from " +
         where(d, run, Spot{source, first}) + " on";
}

// After a run with every byte never written refilled: a byte counts as written once the
// kernel changed it in either run, which started from different fills.
void mark_written(const std::vector<Region>& regions) {
  for (const Region& r : regions) {
    if (r.written == nullptr) continue;
    for (size_t k = 0; k < r.size; ++k) {
      if (r.written[k] == 0) r.written[k] = r.kept[k] != r.before[k] || r.base[k] != kSecondFill;
    }
  }
}

void check_unwritten(Device& d, Launch& launch, const KernelRun& run,
                     const std::vector<Region>& regions) {
  const std::string head =
      "kernel " + std::string(run.name) + ": results depend on device memory never written: ";
  Refilled all = run_refilled(d, launch, run, regions, nullptr);
  if (!all.clean) {
    report_finding(head +
                   "it faults or writes past an allocation's end when that holds another fill");
    return;
  }
  if (all.spot) {
    report_finding(head + where(d, run, *all.spot) + " changes with " +
                   unwritten_source(d, launch, run, regions));
    // The search ran the launch again: once more with every such byte refilled, for the marks.
    run_refilled(d, launch, run, regions, nullptr);
  }
  mark_written(regions);
}

// A record of the program's run's accesses, where the kernel's source was built to make one.
std::optional<AccessRecord> access_record(const Launch& launch, const KernelRun& run,
                                          const std::vector<Region>& regions) {
  // A record names threads by 32-bit numbers.
  if (!run.records_accesses || launch.blocks >= UINT32_MAX / threads_per_block(launch)) {
    return std::nullopt;
  }
  std::vector<Span> spans;
  for (const Region& r : regions) spans.push_back({r.base, r.size});
  return std::optional<AccessRecord>(std::in_place, launch, std::move(spans));
}

}  // namespace

void run_checked(Device& d, Launch& launch, const KernelRun& run, KernelFault* stopped) {
  const CheckRules& rules = settings().check;
  std::vector<Region> regions;
  {
    std::lock_guard<std::mutex> lock(d.state);
    // A struct argument may hold pointers the runtime cannot see: then all of device memory is
    // the memory the kernel may write.
    const bool hidden = std::any_of(run.params, run.params + run.pointer_count,
                                    [](const ParamType& p) { return p.aggregate; });
    std::vector<Held> held =
        hidden ? every_allocation(d) : allocations_of(d, run.pointers, run.pointer_count);
    // Every kernel may write the program's __device__ variables by name.
    for (const Held& s : hidden ? std::vector<Held>() : every_symbol(d)) {
      if (std::none_of(held.begin(), held.end(),
                       [&](const Held& h) { return h.start == s.start; })) {
        held.push_back(s);
      }
    }
    // A const variable, which no kernel can write, may lie in read-only memory.
    for (const Held& h : held) {
      if (!writable(*h.allocation)) continue;
      regions.push_back({h.start, h.allocation->size, h.allocation->written, nullptr, nullptr});
    }
  }
  const bool races = rules.races && !regions.empty();
  const bool unwritten =
      rules.uninitialized && std::any_of(regions.begin(), regions.end(), has_unwritten);
  if (races || unwritten) {
    make_room(regions);
    keep(regions, &Region::before);
  }
  std::optional<AccessRecord> record = access_record(launch, run, regions);
  if (!run_alone(d, launch, run, stopped, record ? &*record : nullptr)) return;
  if (record && rules.uninitialized) report_shared_read(run.name, *record);
  if (!races && !unwritten) return;
  keep(regions, &Region::kept);
  const bool changed = races && check_order(d, launch, run, regions, record ? &*record : nullptr);
  if (record && record->race() && races && !changed) report_race(d, run, regions, *record->race());
  if (unwritten) check_unwritten(d, launch, run, regions);
  if (changed || unwritten) put_back(regions, &Region::kept);
}

}  // namespace cpu_runtime::detail
