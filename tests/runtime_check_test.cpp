// The checking mode (CPU_RUNTIME_CHECK) as a whole process sees it: each buggy kernel of the
// check probe (check_probe.cpp) reported in one line under the rule that covers it, the process
// ending with status 65; a copy back of bytes never written given a note that leaves the status
// alone; correct kernels and a kernel whose threads store the same value into one cell not
// reported; and what the program copies back the same with the check or without it.
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "process.h"
#include "program_output.h"

namespace {

// The probe's output: the addresses of its device buffers, and everything else it printed.
struct Output {
  // Keyed by buffer name, with the address kept as the text the probe printed, since the expected
  // reports quote it in that form.
  std::map<std::string, std::string> at;
  std::string rest;
};

// A line counts as an address only when the text after its first space begins with 0x: "values
// 0x7f00" becomes at["values"] = "0x7f00", while "launch 0" goes to rest. The lines in rest keep
// their order, so two runs can be compared by it even if their buffers lie at different addresses.
Output parse(const std::string& out) {
  Output o;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, 2, "0x") == 0) {
      o.at[line.substr(0, space)] = line.substr(space + 1);
    } else {
      o.rest += line + "\n";
    }
  }
  return o;
}

using At = std::map<std::string, std::string>;

// A buffer the probe did not print yields a readable placeholder instead of an exception, so the
// comparison of reports fails and its message names the buffer.
std::string address(const At& at, const std::string& buffer) {
  const auto it = at.find(buffer);
  return it == at.end() ? "(no address printed for " + buffer + ")" : it->second;
}

using Report = std::string (*)(const At& at);

enum class Needs { kNothing, kRecord, kRecordOfStaticShared, kWatchdog };

struct Case {
  const char* name;
  Report races;          // the finding under the races rule, or null
  Report uninitialized;  // the finding under the uninitialized rule, or null
  int own_status = 0;    // the status the probe ends with by itself
  // Found only where kernel sources record their accesses (not in a sanitizer's build), and for
  // static shared memory only on x86-64, where the runtime knows where it lies; a wait through
  // plain loads ends only where the watchdog runs (not under ThreadSanitizer).
  Needs needs = Needs::kNothing;
};

// Adds the wording that findings under the races rule share, and the newline that ends the
// one-line report.
std::string order_report(const std::string& kernel, const std::string& rest) {
  return "cpu runtime check: kernel " + kernel +
         ": results depend on the order of its threads: " + rest + "\n";
}

// Each thread of two blocks stores its index into one cell.
std::string store_index_report(const At& at) {
  // The two orders disagree about the last writer: going up, it is the last thread of the last
  // block, 127 of block 1; going down, thread 0 of block 0.
  return order_report("store_index",
                      "the byte at offset 0 of the 4-byte allocation at " + address(at, "cell") +
                          " (element 0 of parameter 1 (int*)) is written last by block (1, 0, 0) "
                          "thread (127, 0, 0) in index order and by block (0, 0, 0) thread (0, 0, "
                          "0) in reverse order");
}

// A byte that a thread of block 0 writes last in both orders, whose value changes with what
// another thread of the block writes.
std::string changes_with_report(const std::string& kernel, const std::string& byte, unsigned writer,
                                unsigned other) {
  return order_report(kernel, byte + " is written last by block (0, 0, 0) thread (" +
                                  std::to_string(writer) +
                                  ", 0, 0) in both orders, whose result changes with what block "
                                  "(0, 0, 0) thread (" +
                                  std::to_string(other) + ", 0, 0) writes");
}

// Two threads that nothing orders: the reader's read of what the writer wrote.
std::string race_report(const std::string& kernel, const std::string& place,
                        const std::string& reader, const std::string& writer) {
  return "cpu runtime check: kernel " + kernel + ": threads race on " + place + ": " + reader +
         " reads it after " + writer +
         " wrote it, with no barrier or atomic function between them, so a GPU may run them in "
         "either order (several threads that update one element need an atomic function, such "
         "as atomicAdd)\n";
}

std::string shared_read_report(const std::string& kernel, const std::string& what) {
  return "cpu runtime check: kernel " + kernel +
         ": reads shared memory never written in its block: block (0, 0, 0) thread (32, 0, 0) "
         "reads " +
         what + " that no thread of its block wrote, which holds whatever was there before\n";
}

const Case kCases[] = {
    {"smoothing",
     [](const At& at) {
       return changes_with_report("smooth_in_place",
                                  "the byte at offset 4 of the 4000-byte allocation at " +
                                      address(at, "values") + " (element 1 of parameter 1 (int*))",
                                  1, 2);
     },
     nullptr},
    // Pixels that race with their neighbours in one block, the first two among them.
    {"pixels_blurred_in_place",
     [](const At& at) {
       return changes_with_report("blur_row_in_place",
                                  "the byte at offset 0 of the 771-byte allocation at " +
                                      address(at, "row") + " (element 0 of parameter 1 (uchar3*))",
                                  0, 1);
     },
     nullptr},
    {"index_into_one_cell", store_index_report, nullptr},
    // A child forked after the finding ends with its own status, 0.
    {"index_into_one_cell_then_fork", store_index_report, nullptr},
    // What the kernel prints appears once, as without the check.
    {"printing_into_one_cell",
     [](const At& at) {
       return order_report("greet_and_store_index",
                           "the byte at offset 0 of the 4-byte allocation at " +
                               address(at, "cell") +
                               " (element 0 of parameter 1 (int*)) is written last by block (1, "
                               "0, 0) thread (127, 0, 0) in index order and by block (0, 0, 0) "
                               "thread (0, 0, 0) in reverse order");
     },
     nullptr},
    {"index_into_a_device_variable",
     [](const At&) {
       // A variable is identified by its quoted name and has no parameter to point to, so the
       // addresses go unused.
       return order_report("store_index_in_variable",
                           "the byte at offset 0 of the 4-byte __device__ variable "
                           "'cell_variable' is written last by block (1, 0, 0) thread (127, 0, 0) "
                           "in index order and by block (0, 0, 0) thread (0, 0, 0) in reverse "
                           "order");
     },
     nullptr},
    {"reduction_without_barrier",
     [](const At& at) {
       return changes_with_report("sum_without_barrier",
                                  "the byte at offset 0 of the 32-byte allocation at " +
                                      address(at, "values") + " (element 0 of parameter 1 (int*))",
                                  0, 1);
     },
     nullptr},
    {"shared_reduction_without_barrier",
     [](const At& at) {
       // No second thread is named in this report: it says only that the result depends on memory
       // that other threads write.
       return order_report("shared_sum_without_barrier",
                           "the byte at offset 0 of the 4-byte allocation at " +
                               address(at, "out") +
                               " (element 0 of parameter 1 (int*)) is written last by block (0, "
                               "0, 0) thread (0, 0, 0) in both orders, whose result depends on "
                               "memory that other threads write");
     },
     nullptr},
    {"input_never_copied_in", nullptr,
     [](const At& at) {
       // This report names two places: the first output byte that changes, and the first of the
       // unwritten input bytes that it changes with.
       return "cpu runtime check: kernel flip_bits: results depend on device memory never "
              "written: the byte at offset 0 of the 4000-byte allocation at " +
              address(at, "out") +
              " (element 0 of parameter 1 (int*)) changes with the 4000 bytes never written from "
              "the byte at offset 0 of the 4000-byte allocation at " +
              address(at, "in") + " (element 0 of parameter 2 (int*)) on\n";
     }},
    {"copy_back_never_written", nullptr,
     [](const At& at) {
       return "cpu runtime check: note: cudaMemcpy to the host: 4000 of the 4000 bytes it copies "
              "were "
              "never written, the first at offset 0 of the 4000-byte allocation at " +
              address(at, "values") + "\n";
     }},
    {"copy_back_never_written_then_status_3", nullptr,
     [](const At& at) {
       return "cpu runtime check: note: cudaMemcpy to the host: 4000 of the 4000 bytes it copies "
              "were "
              "never written, the first at offset 0 of the 4000-byte allocation at " +
              address(at, "values") + "\n";
     },
     3},
    {"copy_back_half_written_through_a_second_buffer", nullptr,
     [](const At& at) {
       return "cpu runtime check: note: cudaMemcpy to the host: 2000 of the 4000 bytes it copies "
              "were "
              "never written, the first at offset 2000 of the 4000-byte allocation at " +
              address(at, "second") + "\n";
     }},
    {"copy_back_rows_never_written", nullptr,
     [](const At& at) {
       return "cpu runtime check: note: cudaMemcpy to the host: 200 of the 300 bytes it copies "
              "were "
              "never written, the first at offset 512 of the 1536-byte allocation at " +
              address(at, "rows") + "\n";
     }},
    {"same_value_into_one_cell", nullptr, nullptr},
    {"correct_kernels", nullptr, nullptr},
    // Each run starts from its own copy of what the pointers held in device memory and in a
    // struct argument reach, and the stores through them count as written.
    {"pointers_in_device_memory", nullptr, nullptr},
    {"host_memory_through_pointers", nullptr, nullptr},
    // The launch with a by-value int3 needs no copy of the large allocation; the one that may
    // write it cannot have its copies within the limit, and runs unchecked.
    {"launches_beside_a_large_allocation",
     [](const At&) {
       return std::string(
           "cpu runtime check: note: kernel add_one was not checked: no memory was left for two "
           "copies of the 268435460 bytes it may write\n");
     },
     nullptr},
    {"records_with_padding", nullptr,
     [](const At& at) {
       return "cpu runtime check: note: cudaMemcpy to the host: 48 of the 128 bytes it copies "
              "were never written, the first at offset 1 of the 128-byte allocation at " +
              address(at, "records") + "\n";
     }},
    {"compaction_copied_back_whole", nullptr,
     [](const At& at) {
       return "cpu runtime check: note: cudaMemcpy to the host: 200 of the 400 bytes it copies "
              "were never written, the first at offset 200 of the 400-byte allocation at " +
              address(at, "out") + "\n";
     }},
    {"deadlock_in_reverse",
     [](const At&) {
       return order_report("barrier_after_flag",
                           "block (0, 0, 0) deadlocks when they run in reverse: none of its "
                           "threads can go on (1 waiting at a barrier, 31 in warp functions)");
     },
     nullptr},
    {"hang_in_reverse",
     [](const At&) {
       return order_report("wait_for_thread_zero",
                           "block (0, 0, 0) has a thread that is still running after 1 s without "
                           "giving way to the rest of its block when they run in reverse");
     },
     nullptr, 0, Needs::kWatchdog},
    // The thread named is in the next block, which no barrier orders with the writer.
    {"race_between_blocks_past_a_barrier",
     [](const At& at) {
       return order_report(
           "add_right_in_place",
           "the byte at offset 252 of the 512-byte allocation at " + address(at, "values") +
               " (element 63 of parameter 1 (int*)) is written last by block (0, 0, 0) thread "
               "(63, 0, 0) in both orders, whose result changes with what block (1, 0, 0) thread "
               "(0, 0, 0) writes");
     },
     nullptr},
    // Thread 2, whose write the barrier orders before the reader's, is not named.
    {"race_past_a_barrier_in_one_block",
     [](const At& at) {
       return order_report("read_across_a_barrier",
                           "the byte at offset 0 of the 4-byte allocation at " +
                               address(at, "cell") +
                               " (element 0 of parameter 2 (int*)) is written last by block (0, "
                               "0, 0) thread (3, 0, 0) in both orders, whose result depends on "
                               "memory that other threads write");
     },
     nullptr},
    {"index_into_one_cell_twelve_times",
     [](const At& at) {
       std::string err;
       for (int k = 0; k < 10; ++k) err += store_index_report(at);
       return err +
              "cpu runtime check: kernel store_index: 2 more findings from the same place were "
              "not reported\n";
     },
     nullptr},
    {"finding_then_return", store_index_report, nullptr},
    {"finding_then_exit", store_index_report, nullptr},
    {"finding_then_quick_exit", store_index_report, nullptr},
    // bins[k] += 1: each thread's read, add and store run together here, in either order, so
    // the counts come out right, but the second thread to count in a bin reads the first's store.
    {"counting_without_atomics",
     [](const At& at) {
       return race_report("count_without_atomic",
                          "the byte at offset 0 of the 16-byte allocation at " +
                              address(at, "bins") + " (element 0 of parameter 2 (unsigned int*))",
                          "block (0, 0, 0) thread (4, 0, 0)", "block (0, 0, 0) thread (0, 0, 0)");
     },
     nullptr, 0, Needs::kRecord},
    {"total_of_blocks",
     [](const At& at) {
       return race_report("total_across_blocks",
                          "the byte at offset 0 of the 4-byte allocation at " +
                              address(at, "total") + " (element 0 of parameter 1 (unsigned int*))",
                          "block (1, 0, 0) thread (0, 0, 0)", "block (0, 0, 0) thread (0, 0, 0)");
     },
     nullptr, 0, Needs::kRecord},
    {"counting_with_atomics", nullptr, nullptr},
    // Threads ordered through a fence and atomic functions: the last block reads what the others
    // published; sums under a lock in shared and in global memory.
    {"sum_by_the_last_block", nullptr, nullptr},
    {"sum_by_locks", nullptr, nullptr},
    // A block that waits for a later one, which the recorded run cannot run beside it.
    {"first_block_waits_for_the_last", nullptr, nullptr},
    {"half_filled_static_tile", nullptr,
     [](const At&) {
       return shared_read_report("read_half_filled_static_tile", "a byte of a __shared__ variable");
     },
     0, Needs::kRecordOfStaticShared},
    {"half_filled_dynamic_tile", nullptr,
     [](const At&) {
       return shared_read_report("read_half_filled_dynamic_tile",
                                 "the byte at offset 128 of the block's dynamic shared memory");
     },
     0, Needs::kRecord},
    // A flag never set, which fresh memory often holds as zero: one of the fills is zero.
    {"flag_never_set", nullptr,
     [](const At& at) {
       return "cpu runtime check: kernel branch_on_flag: results depend on device memory never "
              "written: the byte at offset 0 of the 4000-byte allocation at " +
              address(at, "out") +
              " (element 0 of parameter 1 (int*)) changes with the 4 bytes never written from "
              "the byte at offset 0 of the 4-byte allocation at " +
              address(at, "flag") + " (element 0 of parameter 2 (int const*)) on\n";
     }},
    {"atomic_float_sum",
     [](const At& at) {
       return order_report("sum_with_atomics",
                           "the byte at offset 0 of the 4-byte allocation at " +
                               address(at, "sum") +
                               " (element 0 of parameter 1 (float*)) is updated by atomic "
                               "functions, whose order a GPU does not fix: in another order they "
                               "leave another value there (a floating-point sum rounds "
                               "differently)");
     },
     nullptr, 0, Needs::kRecord},
    {"slots_taken_with_atomics",
     [](const At& at) {
       return order_report(
           "take_slots",
           "the byte at offset 0 of the 1024-byte allocation at " + address(at, "slots") +
               " (element 0 of parameter 2 (int*)) changes with the order of the atomic "
               "functions on the byte at offset 0 of the 4-byte allocation at " +
               address(at, "count") +
               " (element 0 of parameter 1 (int*)), whose order a GPU does not fix: what they "
               "return reaches other threads in another order");
     },
     nullptr, 0, Needs::kRecord},
    // Buffers large enough that their pages are protected to find what a launch writes,
    // rather than copied whole: one that the kernel only reads is neither copied nor compared.
    {"index_into_a_large_buffer",
     [](const At& at) {
       return order_report("store_index_at",
                           "the byte at offset 49380 of the 4194304-byte allocation at " +
                               address(at, "cells") +
                               " (element 12345 of parameter 1 (int*)) is written last by block "
                               "(1, 0, 0) thread (127, 0, 0) in index order and by block (0, 0, "
                               "0) thread (0, 0, 0) in reverse order");
     },
     nullptr},
    // Written by the reversed run alone, which the program's results are then put back over.
    {"large_buffer_written_only_in_reverse",
     [](const At& at) {
       return order_report("write_unless_flagged",
                           "the byte at offset 49380 of the 4194304-byte allocation at " +
                               address(at, "cells") +
                               " (element 12345 of parameter 2 (int*)) is written last by no "
                               "thread in index order and by block (0, 0, 0) thread (63, 0, 0) "
                               "in reverse order, whose result depends on memory that other "
                               "threads write");
     },
     nullptr},
    // A launch that writes nothing of it leaves it writable for the host and the next launch.
    {"large_buffer_only_read", nullptr, nullptr},
    {"large_buffer_on_every_worker", nullptr, nullptr},
    // Its writes are not tracked by faults that the program's handler would take.
    {"large_buffer_under_the_programs_own_fault_handler", nullptr, nullptr},
};

// A note, which says nothing of the program's results, leaves the status alone.
bool has_finding(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("cpu runtime check: note: ", 0) != 0) return true;
  }
  return false;
}

harness::RunResult probe(const std::string& program, const std::string& name,
                         const std::string& check) {
  harness::Process p(program_test::program(program), {name}, ".", {{"CPU_RUNTIME_CHECK", check}});
  return p.wait(harness::kTimeout);
}

// The case run by `program` (a build of check_probe.cpp) without the check and under each
// setting: the same output, the case's reports, the status that follows from them.
void expect_case(const std::string& program, const Case& c) {
  struct Setting {
    const char* value;
    bool races;
    bool uninitialized;
  };
  const Setting settings[] = {{"races", true, false},
                              {"uninitialized", false, true},
                              {"all", true, true},
                              {"uninitialized,races", true, true},
                              {"races,all", true, true}};
  const harness::RunResult unchecked = probe(program, c.name, "");
  const Output plain = parse(unchecked.out);
  {
    SCOPED_TRACE(std::string(c.name) + " without the check");
    EXPECT_EQ(unchecked.err, "");
    EXPECT_TRUE(unchecked.exited && unchecked.exit_code == c.own_status) << unchecked.describe();
  }
  for (const Setting& s : settings) {
    SCOPED_TRACE(std::string(c.name) + " with CPU_RUNTIME_CHECK=" + s.value);
    const harness::RunResult r = probe(program, c.name, s.value);
    const Output checked = parse(r.out);
    EXPECT_EQ(checked.rest, plain.rest);
    std::string err;
    if (s.races && c.races) err += c.races(checked.at);
    if (s.uninitialized && c.uninitialized) err += c.uninitialized(checked.at);
    EXPECT_EQ(r.err, err);
    const int status = c.own_status != 0 ? c.own_status : has_finding(err) ? 65 : 0;
    EXPECT_TRUE(r.exited && r.exit_code == status) << r.describe();
  }
}

TEST(RuntimeCheck, EachRuleReportsItsBugsInOneLineAndTheProcessFails) {
#if defined(__x86_64__)
  const bool static_shared = true;
#else
  const bool static_shared = false;
#endif
#if defined(__SANITIZE_THREAD__)
  const bool watchdog = false;
#else
  const bool watchdog = true;
#endif
  for (const Case& c : kCases) {
    if (c.needs == Needs::kWatchdog) {
      if (!watchdog) continue;
    } else if (c.needs != Needs::kNothing && !CHECK_RECORDS_ACCESSES) {
      continue;
    }
    if (c.needs == Needs::kRecordOfStaticShared && !static_shared) continue;
    expect_case("check_probe", c);
  }
}

// Every address in `text` as its distance from `base`: "values+4194304".
std::string relative_to(const std::string& text, const std::string& base) {
  if (base.compare(0, 2, "0x") != 0) return text;
  const long long origin = std::stoll(base, nullptr, 16);
  std::string result;
  for (size_t k = 0; k < text.size();) {
    if (text.compare(k, 2, "0x") != 0) {
      result += text[k++];
      continue;
    }
    size_t digits = 0;
    const long long a = std::stoll(text.substr(k), &digits, 16);
    result += "values+" + std::to_string(a - origin);
    k += digits;
  }
  return result;
}

// A fault of kernel code on a buffer whose pages the check protects is the program's own, as
// it is unchecked: a write past its end, after writes that the protection let through, and a
// jump into it. The same report, output and status, addresses taken from the buffer's.
TEST(RuntimeCheck, AFaultOnProtectedMemoryIsReportedAsUnchecked) {
  const auto run = [](const char* name, const std::string& check) {
    const harness::RunResult r = probe("check_probe", name, check);
    const Output o = parse(r.out);
    return std::make_pair(o.rest + relative_to(r.err, address(o.at, "values")),
                          r.exited ? r.exit_code : -1);
  };
  for (const char* name : {"fault_past_a_large_buffer", "jump_into_a_large_buffer"}) {
    const auto unchecked = run(name, "");
    EXPECT_NE(unchecked.first.find("the launch was aborted"), std::string::npos) << unchecked.first;
    EXPECT_EQ(unchecked.second, 1);
    for (const char* check : {"races", "all"}) {
      SCOPED_TRACE(std::string(name) + " with CPU_RUNTIME_CHECK=" + check);
      EXPECT_EQ(run(name, check), unchecked);
    }
  }
}

// Kernel code built with _FORTIFY_SOURCE, as some distributions' compilers build by default,
// prints through the C library's checked printf: it too prints once, from the program's run.
TEST(RuntimeCheck, FortifiedPrintfPrintsOnce) {
  for (const Case& c : kCases) {
    if (std::string(c.name).rfind("printing_", 0) == 0) expect_case("check_probe_fortified", c);
  }
}

}  // namespace
