// A checked launch, step by step (run_checked): find the memory it may write and keep a copy;
// run it as the program's run, whose results the program keeps; then, for each check, put the
// memory back as it was, run the launch again changed in one way, compare with the program's
// results and report what differs; and last, put the program's results back. The checks: its
// blocks and the threads of each block in reverse order, and its bytes never written holding
// another fill. Where the kernel's source records its accesses (access.h), the program's run is
// recorded too, and what the record shows is reported beside what the runs differ in.
#include "check.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "access.h"
#include "checked_memory.h"
#include "fault.h"
#include "findings.h"
#include "kernel_output.h"
#include "memory.h"
#include "order_evidence.h"
#include "pool.h"
#include "settings.h"
#include "trace.h"

namespace cpu_runtime::detail {
namespace {

// What bytes never written hold in the uninitialized check's second run: not kFill, and zero,
// since a kernel that takes fresh memory for zeroed (a flag, a counter) works where it is.
constexpr unsigned char kSecondFill = 0x00;

// A run of the whole launch on the workers, in the launch's order. Not clean when kernel code
// faulted, stopped, or wrote into an allocation's slack; the checks' runs put the slack's fill
// back, while the program's run leaves it, and what stopped it in *stopped, for the report.
// With a record, the run is on this thread, in index order, each access of kernel code recorded.
bool run_once(Device& d, Launch& launch, const KernelRun& run, KernelFault* stopped,
              AccessRecord* record = nullptr) {
  launch.faulted.store(false);
  if (record != nullptr) {
    if (!record_run(*record, run, launch, 0, launch.blocks, stopped)) return false;
  } else {
    run_on_pool(launch, run, stopped);
  }
  std::lock_guard<std::mutex> lock(d.state);
  return !halted(*stopped) && slack_write(d, run.pointers, run.pointer_count) == nullptr;
}

KernelFault run_again(Device& d, Launch& launch, const KernelRun& run, bool* clean) {
  KernelFault stopped;
  *clean = run_once(d, launch, run, &stopped);
  if (!*clean) {
    std::lock_guard<std::mutex> lock(d.state);
    refill(slack_of(d, run.pointers, run.pointer_count));
  }
  return stopped;
}

// The kernel's launch site: its executor, which each chevron launch has of its own.
Site site_of(const KernelRun& run) {
  return {reinterpret_cast<const void*>(run.fast), "kernel " + std::string(run.name)};
}

std::string head(const KernelRun& run, const char* what) {
  return "kernel " + std::string(run.name) + ": results depend on " + what + ": ";
}

// Why a run that the program's run did not stop stopped.
std::string what_stopped(const Launch& launch, const KernelFault& f, const char* when) {
  const uint3 block = block_coordinates(f.block, launch.grid);
  switch (f.stop) {
    case Stop::kStuck:
      return block_text(block) + " deadlocks " + when + ": " + stop_text(f);
    case Stop::kTimeout:
      return thread_text(block, f.thread) + " is " + stop_text(f) + " " + when;
    case Stop::kHung:
      // A block of the loop does not know its running thread.
      return (f.loop ? block_text(block) + " has a thread that is "
                     : thread_text(block, f.thread) + " is ") +
             stop_text(f) + " " + when;
    case Stop::kNoStack:
      return "no memory was left for the stacks of the threads of " + block_text(block) + " " +
             when;
    default:
      return std::string("it faults or writes past an allocation's end ") + when;
  }
}

// When atomic functions make the difference, as the record shows: the byte is one they update
// (a floating-point sum rounds differently in another order), or the launch took values from
// them (slots handed out in another order).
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

// The races check: the launch again from the memory before it, its blocks and the threads of
// each block in reverse order. Returns whether the memory now differs from the program's results.
bool check_order(Device& d, Launch& launch, const KernelRun& run,
                 const std::vector<Region>& regions, const AccessRecord* record) {
  put_back(regions, &Region::before);
  launch.reversed = true;
  bool clean = false;
  const KernelFault stopped = run_again(d, launch, run, &clean);
  launch.reversed = false;
  if (!clean) {
    report_finding(head(run, "the order of its threads") +
                       what_stopped(launch, stopped, "when they run in reverse"),
                   site_of(run));
    return true;
  }
  const std::optional<Spot> spot = first_change(regions);
  if (!spot) return false;
  const std::optional<std::string> atomics = atomic_evidence(d, run, regions, *spot, record);
  report_finding(head(run, "the order of its threads") +
                     (atomics ? *atomics : order_evidence(d, launch, run, regions, *spot)),
                 site_of(run));
  return true;
}

// A run from the memory before the launch with the bytes never written holding the second
// fill, in `only` or, when it is null, everywhere; and the first byte of its results that
// differs from the program's run's. A byte that both runs left alone holds each run's fill.
struct Refilled {
  bool clean;
  KernelFault stopped;
  std::optional<Spot> spot;
};

Refilled run_refilled(Device& d, Launch& launch, const KernelRun& run,
                      const std::vector<Region>& regions, const Region* only) {
  put_back(regions, &Region::before);
  const auto refilled = [&](const Region& r) {
    return r.written != nullptr && (only == nullptr || only == &r);
  };
  for (const Region& r : regions) {
    if (!refilled(r)) continue;
    for_byte_parts(r.size, [&](size_t first, size_t last) {
      for (size_t k = first; k < last; ++k) {
        if (r.written[k] == 0) r.base[k] = kSecondFill;
      }
    });
  }
  Refilled result = {false, {}, std::nullopt};
  result.stopped = run_again(d, launch, run, &result.clean);
  if (!result.clean) return result;
  for (const Region& r : regions) {
    std::atomic<size_t> found{r.size};
    const bool refills = refilled(r);
    if (!may_have_changed(r)) continue;
    for_byte_parts(r.size, [&](size_t first, size_t last) {
      if (std::memcmp(r.base + first, r.kept + first, last - first) == 0) return;
      for (size_t k = first; k < last; ++k) {
        const bool left_alone =
            refills && r.written[k] == 0 && r.kept[k] == r.before[k] && r.base[k] == kSecondFill;
        if (r.base[k] != r.kept[k] && !left_alone) {
          size_t seen = found.load();
          while (k < seen && !found.compare_exchange_weak(seen, k)) {
          }
          return;
        }
      }
    });
    if (found.load() != r.size) {
      result.spot = Spot{&r, found.load()};
      return result;
    }
  }
  return result;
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
    // Every byte never written was refilled: a region that holds one was written.
    if (r.written == nullptr || !may_have_changed(r)) continue;
    for_byte_parts(r.size, [&](size_t first, size_t last) {
      for (size_t k = first; k < last; ++k) {
        if (r.written[k] == 0) r.written[k] = r.kept[k] != r.before[k] || r.base[k] != kSecondFill;
      }
    });
  }
}

// The uninitialized check: the launch again from the memory before it, with the bytes never
// written holding the second fill; then what it wrote counts as written.
void check_unwritten(Device& d, Launch& launch, const KernelRun& run,
                     const std::vector<Region>& regions) {
  const Refilled all = run_refilled(d, launch, run, regions, nullptr);
  if (!all.clean) {
    report_finding(head(run, "device memory never written") +
                       what_stopped(launch, all.stopped, "when that holds another fill"),
                   site_of(run));
    return;
  }
  if (all.spot) {
    report_finding(head(run, "device memory never written") + where(d, run, *all.spot) +
                       " changes with " + unwritten_source(d, launch, run, regions),
                   site_of(run));
    // The search ran the launch again: once more with every such byte refilled, for the marks.
    run_refilled(d, launch, run, regions, nullptr);
  }
  mark_written(regions);
}

// Room for the copies of what the launch may write; without it the launch is run unchecked,
// and a note says so.
bool room_for_copies(const KernelRun& run, std::vector<Region>& regions) {
  if (make_room(regions)) return true;
  size_t bytes = 0;
  for (const Region& r : regions) bytes += r.size;
  report_note("kernel " + std::string(run.name) + " was not checked: no memory was left for " +
                  "two copies of the " + std::to_string(bytes) + " bytes it may write",
              site_of(run));
  return false;
}

// Two threads that the recorded run saw race, with nothing that orders them.
void report_race(Device& d, const KernelRun& run, const std::vector<Region>& regions,
                 const Race& race) {
  const std::optional<Spot> s = spot_at(regions, race.address);
  if (!s) return;
  report_finding("kernel " + std::string(run.name) + ": threads race on " + where(d, run, *s) +
                     ": " + thread_text(race.reader.block, race.reader.thread) +
                     " reads it after " + thread_text(race.writer.block, race.writer.thread) +
                     " wrote it, with no barrier or atomic function between them, so a GPU may "
                     "run them in either order (several threads that update one element need an "
                     "atomic function, such as atomicAdd)",
                 site_of(run));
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

std::atomic<bool> checking{true};

}  // namespace

void check_launches(bool checked) { checking.store(checked); }

bool launches_checked() { return settings().check.any() && checking.load(); }

void run_checked(Device& d, Launch& launch, const KernelRun& run, KernelFault* stopped) {
  const CheckRules& rules = settings().check;
  // 1. The memory the launch may write, and room for its copies.
  std::vector<Region> regions;
  {
    std::lock_guard<std::mutex> lock(d.state);
    regions = memory_it_may_write(d, run);
  }
  const bool races = rules.races && !regions.empty();
  const bool unwritten =
      rules.uninitialized && std::any_of(regions.begin(), regions.end(), has_unwritten);
  const bool compared = (races || unwritten) && room_for_copies(run, regions);
  // Where the kernel's source records its accesses, the program's run is recorded. A block that
  // waits for later ones ends the recorded run, which is then run again unrecorded from the
  // memory before it, where there is room to keep that; else the block waits in vain.
  std::optional<AccessRecord> record = access_record(launch, run, regions);
  const bool restorable = compared || (record && make_room(regions));
  if (record) record->ends_for_later_blocks = restorable;
  // 2. What the memory holds before the launch, kept as the runs first write it.
  struct Tracking {
    std::vector<Region>& regions;
    ~Tracking() { stop_tracking(regions); }
  } const tracking{regions};
  if (restorable) keep_before(regions);
  // 3. The program's run: its results are the ones the program gets. A fault is left to report.
  bool clean = run_once(d, launch, run, stopped, record ? &*record : nullptr);
  if (!clean && stopped->stop == Stop::kWaitsForLater) {
    record.reset();
    put_back(regions, &Region::before);
    *stopped = KernelFault();
    clean = run_once(d, launch, run, stopped);
  }
  if (!clean) return;
  if (record && rules.uninitialized) report_shared_read(*record, site_of(run));
  if (!compared) return;
  keep(regions, &Region::kept);
  // 4. Each check runs the launch again from the memory before it, and reports what differs.
  // What kernel code prints came from the program's run.
  bool changed = false;
  const QuietKernelOutput quiet;
  if (races) changed = check_order(d, launch, run, regions, record ? &*record : nullptr);
  // A race that the record saw, where the two orders gave the same results.
  if (races && !changed && record && record->race()) report_race(d, run, regions, *record->race());
  if (unwritten) {
    check_unwritten(d, launch, run, regions);
    changed = true;
  }
  // 5. The program's results back.
  if (changed) put_back(regions, &Region::kept);
}

}  // namespace cpu_runtime::detail
