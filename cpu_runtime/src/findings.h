// What the checking mode found: each finding is one line on standard error, the program goes
// on, and a process that had one ends with kFindingStatus where it would have ended with 0. A
// note is a line too, for what is worth knowing but says nothing about the program's results.
#pragma once

#include <string>

namespace cpu_runtime::detail {

constexpr int kFindingStatus = 65;

// The most lines reported from one place; the rest are counted, and the count is reported as
// the process ends.
constexpr unsigned kLinesPerSite = 10;

// Where lines come from, for the cap: `key` tells the places apart (for a kernel, its executor,
// which each chevron launch has of its own), `source` names them ("kernel scale").
struct Site {
  const void* key;
  std::string source;
};

// Writes "cpu runtime check: <what>" as one line on standard error.
void report_finding(const std::string& what, const Site& site);

// Writes "cpu runtime check: note: <what>": the process's status stays as it is.
void report_note(const std::string& what, const Site& site);

// From the first runtime call on, under the checking mode: a finding made after the process's
// status was settled (by a destructor, say) still turns an exit with 0 into kFindingStatus.
void end_with_findings_status();

}  // namespace cpu_runtime::detail
