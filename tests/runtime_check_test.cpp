// The checking mode (CPU_RUNTIME_CHECK) as a whole process sees it: each buggy kernel or copy
// of the check probe (check_probe.cpp) reported in one line under the rule that covers it, the
// process ending with status 65; correct kernels and a kernel whose threads store the same value
// into one cell not reported; and what the program copies back the same with the check or
// without it.
#include <map>
#include <sstream>
#include <string>

#include "process.h"
#include "program_output.h"

namespace {

// The probe's output: the addresses of its device buffers, and everything else it printed.
struct Output {
  std::map<std::string, std::string> at;
  std::string rest;
};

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

std::string address(const At& at, const std::string& buffer) {
  const auto it = at.find(buffer);
  return it == at.end() ? "(no address printed for " + buffer + ")" : it->second;
}

using Report = std::string (*)(const At& at);

struct Case {
  const char* name;
  Report races;          // the finding under the races rule, or null
  Report uninitialized;  // the finding under the uninitialized rule, or null
  int own_status = 0;    // the status the probe ends with by itself
};

std::string order_report(const std::string& kernel, const std::string& rest) {
  return "cpu runtime check: kernel " + kernel +
         ": results depend on the order of its threads: " + rest + "\n";
}

// Each thread of two blocks stores its index into one cell.
std::string store_index_report(const At& at) {
  return order_report("store_index",
                      "the byte at offset 0 of the 4-byte allocation at " + address(at, "cell") +
                          " (element 0 of parameter 1 (int*)) is written last by block (1, 0, 0) "
                          "thread (127, 0, 0) in index order and by block (0, 0, 0) thread (0, 0, "
                          "0) in reverse order");
}

const Case kCases[] = {
    {"smoothing",
     [](const At& at) {
       return order_report(
           "smooth_in_place",
           "the byte at offset 4 of the 4000-byte allocation at " + address(at, "values") +
               " (element 1 of parameter 1 (int*)) is written last by block (0, 0, 0) thread "
               "(1, 0, 0) in both orders, whose result changes with what block (0, 0, 0) thread "
               "(2, 0, 0) writes");
     },
     nullptr},
    {"index_into_one_cell",
     store_index_report,
     nullptr},
    // A child forked after the finding ends with its own status, 0.
    {"index_into_one_cell_then_fork",
     store_index_report,
     nullptr},
    {"index_into_a_device_variable",
     [](const At&) {
       return order_report("store_index_in_variable",
                           "the byte at offset 0 of the 4-byte __device__ variable "
                           "'cell_variable' is written last by block (1, 0, 0) thread (127, 0, 0) "
                           "in index order and by block (0, 0, 0) thread (0, 0, 0) in reverse "
                           "order");
     },
     nullptr},
    {"reduction_without_barrier",
     [](const At& at) {
       return order_report(
           "sum_without_barrier",
           "the byte at offset 0 of the 32-byte allocation at " + address(at, "values") +
               " (element 0 of parameter 1 (int*)) is written last by block (0, 0, 0) thread "
               "(0, 0, 0) in both orders, whose result changes with what block (0, 0, 0) thread "
               "(1, 0, 0) writes");
     },
     nullptr},
    {"shared_reduction_without_barrier",
     [](const At& at) {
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
       return "cpu runtime check: kernel flip_bits: results depend on device memory never "
              "written: the byte at offset 0 of the 4000-byte allocation at " +
              address(at, "out") +
              " (element 0 of parameter 1 (int*)) changes with the 4000 bytes never written from "
              "the byte at offset 0 of the 4000-byte allocation at " +
              address(at, "in") + " (element 0 of parameter 2 (int*)) on\n";
     }},
    {"copy_back_never_written", nullptr,
     [](const At& at) {
       return "cpu runtime check: cudaMemcpy to the host: 4000 of the 4000 bytes it copies were "
              "never written, the first at offset 0 of the 4000-byte allocation at " +
              address(at, "values") + "\n";
     }},
    {"copy_back_never_written_then_status_3", nullptr,
     [](const At& at) {
       return "cpu runtime check: cudaMemcpy to the host: 4000 of the 4000 bytes it copies were "
              "never written, the first at offset 0 of the 4000-byte allocation at " +
              address(at, "values") + "\n";
     },
     3},
    {"copy_back_half_written_through_a_second_buffer", nullptr,
     [](const At& at) {
       return "cpu runtime check: cudaMemcpy to the host: 2000 of the 4000 bytes it copies were "
              "never written, the first at offset 2000 of the 4000-byte allocation at " +
              address(at, "second") + "\n";
     }},
    {"copy_back_rows_never_written", nullptr,
     [](const At& at) {
       return "cpu runtime check: cudaMemcpy to the host: 200 of the 300 bytes it copies were "
              "never written, the first at offset 512 of the 1536-byte allocation at " +
              address(at, "rows") + "\n";
     }},
    {"same_value_into_one_cell", nullptr, nullptr},
    {"correct_kernels", nullptr, nullptr},
};

harness::RunResult probe(const std::string& name, const std::string& check) {
  harness::Process p(program_test::program("check_probe"), {name}, ".",
                     {{"CPU_RUNTIME_CHECK", check}});
  return p.wait(harness::kTimeout);
}

TEST(RuntimeCheck, EachRuleReportsItsBugsInOneLineAndTheProcessFails) {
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
  for (const Case& c : kCases) {
    const harness::RunResult unchecked = probe(c.name, "");
    const Output plain = parse(unchecked.out);
    {
      SCOPED_TRACE(std::string(c.name) + " without the check");
      EXPECT_EQ(unchecked.err, "");
      EXPECT_TRUE(unchecked.exited && unchecked.exit_code == c.own_status) << unchecked.describe();
    }
    for (const Setting& s : settings) {
      SCOPED_TRACE(std::string(c.name) + " with CPU_RUNTIME_CHECK=" + s.value);
      const harness::RunResult r = probe(c.name, s.value);
      const Output checked = parse(r.out);
      EXPECT_EQ(checked.rest, plain.rest);
      std::string err;
      if (s.races && c.races) err += c.races(checked.at);
      if (s.uninitialized && c.uninitialized) err += c.uninitialized(checked.at);
      EXPECT_EQ(r.err, err);
      const int status = c.own_status != 0 ? c.own_status : err.empty() ? 0 : 65;
      EXPECT_TRUE(r.exited && r.exit_code == status) << r.describe();
    }
  }
}

}  // namespace
