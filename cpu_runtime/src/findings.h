// What the checking mode found: each finding is one line on standard error, the program goes
// on, and a process that had one ends with kFindingStatus where it would have ended with 0.
#pragma once

#include <string>

namespace cpu_runtime::detail {

constexpr int kFindingStatus = 65;

// Writes "cpu runtime check: <what>" as one line on standard error.
void report_finding(const std::string& what);

// From the first runtime call on, under the checking mode: the process's exit with status 0
// becomes an exit with kFindingStatus once there has been a finding.
void end_with_findings_status();

}  // namespace cpu_runtime::detail
