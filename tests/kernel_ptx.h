// Reading the PTX that nvcc makes of a kernel source, and the properties of its kernels that
// make both back ends give the same bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kernel_ptx {

struct Instruction {
  std::string opcode;                 // with its modifiers, e.g. "setp.ge.s32"
  std::vector<std::string> operands;  // as written, destination first
};

// One kernel: an .entry of the PTX.
struct Entry {
  std::string name;                 // demangled, without its parameter list
  std::vector<std::string> params;  // the parameters' PTX names, in order
  std::vector<Instruction> body;    // in program order; directives and labels left out
};

std::vector<Entry> parse(std::string_view ptx);

// The entry of that name, or null.
const Entry* find(const std::vector<Entry>& entries, std::string_view name);

// Each check returns what is wrong, or an empty string when the entry has the property.

// Every floating-point multiply and add rounds on its own: no fused or contractible one (an
// add or multiply without a rounding modifier is one that ptxas may fuse), and there is at least
// one of each, so the check cannot pass on an empty kernel.
std::string separate_multiply_and_add_fault(const Entry& entry);

// Every square root is the approximate one, and there is one.
std::string approximate_sqrt_fault(const Entry& entry);

// Every conversion of a float to an integer is the unsigned 32-bit one that truncates toward zero
// (cvt.rzi.u32.f32, saturating or not), and there is one.
std::string unsigned_truncation_fault(const Entry& entry);

// Every comparison of the thread's index with parameter `n` (its position) is signed 32-bit,
// and there is one.
std::string signed_guard_fault(const Entry& entry, size_t n);

}  // namespace kernel_ptx
