/*
 * Turns PTX text into entries whose opcodes and operands stay plain strings, then checks
 * properties by comparing those strings. parse strips comments first, so that neither the regexes
 * nor the brace count can be misled by commented text, then finds each .entry head, counts braces
 * to the end of its body and cuts the body at semicolons. A check splits an opcode at its dots,
 * takes the first part as the operation and the last as the type, and returns at the first fault
 * it meets. The checks keep no state between calls and read just the Entry they are given.
 */
#include "kernel_ptx.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>

namespace kernel_ptx {
namespace {

std::string strip_comments(std::string_view text) {
  std::string out;
  for (size_t k = 0; k < text.size();) {
    if (text.compare(k, 2, "//") == 0) {
      k = std::min(text.find('\n', k), text.size());
    } else if (text.compare(k, 2, "/*") == 0) {
      const size_t end = text.find("*/", k + 2);
      k = end == std::string_view::npos ? text.size() : end + 2;
      out += ' ';
    } else {
      out += text[k++];
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  // Blank text must leave here, since substr throws when its start is npos.
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// Kernels are C++ functions: "_Z2MGPfP4int3S1_i" is "MG". An extern "C" name stays as it is.
std::string demangled_name(const std::string& symbol) {
  int status = 0;
  // The demangler allocates its result with malloc, so it is released with free.
  const std::unique_ptr<char, decltype(&std::free)> full(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  // A symbol that is not a mangled name gives a nonzero status and a null buffer, so this test has
  // to come before the string is built from it.
  if (status != 0) return symbol;
  const std::string name = full.get();
  return name.substr(0, name.find('('));
}

// Splits at the commas outside brackets and braces: "{%r1, %r2}" and "[%rd1+4]" stay whole.
std::vector<std::string> split_operands(std::string_view text) {
  std::vector<std::string> operands;
  int depth = 0;
  size_t start = 0;
  // Runs one step past the end and treats that step as a comma, so the last operand is stored by
  // the same branch as the others. Blank text gives no operands.
  for (size_t k = 0; k <= text.size(); ++k) {
    const char c = k < text.size() ? text[k] : ',';
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      const std::string operand = trim(text.substr(start, k - start));
      if (!operand.empty()) operands.push_back(operand);
      start = k + 1;
    }
  }
  return operands;
}

// One statement of a body, without its ';'. Scope braces and labels before it are dropped, and
// so is a guard predicate; directives (.reg and the like) give nothing.
bool parse_instruction(std::string_view statement, Instruction& out) {
  static const std::regex label(R"(^[$%\w.]+:)");
  std::string s = trim(statement);
  // Braces and labels can come in any order and number before an instruction, so they are peeled
  // off one at a time: "} $L__BB2_2: ret" needs two passes to reach "ret".
  for (;;) {
    std::smatch m;
    if (!s.empty() && (s[0] == '{' || s[0] == '}')) {
      s = trim(std::string_view(s).substr(1));
    } else if (std::regex_search(s, m, label)) {
      s = trim(std::string_view(s).substr(m.length()));
    } else {
      break;
    }
  }
  if (s.empty() || s[0] == '.') return false;
  if (s[0] == '@') s = trim(std::string_view(s).substr(std::min(s.find_first_of(" \t"), s.size())));
  // Without a blank the whole statement is the opcode: "ret" gives space = 3, and the empty rest
  // gives no operands.
  const size_t space = std::min(s.find_first_of(" \t"), s.size());
  out.opcode = s.substr(0, space);
  out.operands = split_operands(std::string_view(s).substr(space));
  return true;
}

std::vector<Instruction> parse_body(std::string_view body) {
  std::vector<Instruction> instructions;
  size_t start = 0;
  // Text after the last semicolon is ignored, such as the closing brace of a nested scope.
  for (size_t end = body.find(';'); end != std::string_view::npos; end = body.find(';', start)) {
    Instruction instruction;
    if (parse_instruction(body.substr(start, end - start), instruction)) {
      instructions.push_back(instruction);
    }
    start = end + 1;
  }
  return instructions;
}

// "setp.ge.s32" is {"setp", "ge", "s32"}.
std::vector<std::string> parts(const std::string& opcode) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t dot = opcode.find('.'); dot != std::string::npos; dot = opcode.find('.', start)) {
    out.push_back(opcode.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back(opcode.substr(start));
  return out;
}

// Compares whole parts, so "rz" is not found in "cvt.rzi.u32.f32".
bool has_part(const std::vector<std::string>& p, std::string_view part) {
  return std::find(p.begin(), p.end(), part) != p.end();
}

bool is_float_type(const std::string& type) {
  return type == "f16" || type == "f16x2" || type == "bf16" || type == "bf16x2" || type == "f32" ||
         type == "f64";
}

}  // namespace

std::vector<Entry> parse(std::string_view ptx) {
  // Group 1 is the symbol and group 2 the parameter list. Directives between the list and the
  // body, such as .maxntid, are skipped, and the match ends just after the opening brace.
  static const std::regex entry_head(R"(\.entry\s+([$%\w]+)\s*\(([^)]*)\)[^{]*\{)");
  // Takes the last word of a declaration and leaves out an array size: ".param .align 4 .b8
  // p_1[12]" gives "p_1".
  static const std::regex param_name(R"(([$%\w]+)\s*(\[\s*\d*\s*\])?\s*$)");
  // The regex iterators and matches point into this string, so it must outlive the loop.
  const std::string text = strip_comments(ptx);
  std::vector<Entry> entries;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry_head);
       it != std::sregex_iterator(); ++it) {
    Entry entry;
    entry.name = demangled_name((*it)[1]);
    for (const std::string& param : split_operands((*it)[2].str())) {
      std::smatch m;
      if (std::regex_search(param, m, param_name)) entry.params.push_back(m[1]);
    }
    const size_t open = it->position() + it->length();
    size_t close = open;
    // The head has consumed one opening brace, so depth starts at 1. The loop also steps past the
    // matching brace, hence the extra 1 taken off the body's length.
    for (int depth = 1; close < text.size() && depth > 0; ++close) {
      if (text[close] == '{') ++depth;
      if (text[close] == '}') --depth;
    }
    entry.body = parse_body(std::string_view(text).substr(open, close - open - 1));
    entries.push_back(entry);
  }
  return entries;
}

// The pointer refers into the caller's vector and lasts only as long as that element stays in
// place. Overloads share a demangled name, and the first one is returned.
const Entry* find(const std::vector<Entry>& entries, std::string_view name) {
  for (const Entry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::string separate_multiply_and_add_fault(const Entry& entry) {
  bool multiply = false;
  bool add = false;
  for (const Instruction& instruction : entry.body) {
    const std::vector<std::string> p = parts(instruction.opcode);
    // Integer arithmetic such as mad.lo.s32 may be fused freely and is passed over.
    if (!is_float_type(p.back())) continue;
    const std::string& op = p.front();
    if (op == "fma" || op == "mad") return "fused multiply-add " + instruction.opcode;
    if (op != "mul" && op != "add" && op != "sub") continue;
    if (!has_part(p, "rn") && !has_part(p, "rz") && !has_part(p, "rm") && !has_part(p, "rp")) {
      return instruction.opcode + " has no rounding modifier, so ptxas may fuse it";
    }
    // A subtraction needs a rounding modifier too, but does not count as the required add.
    multiply = multiply || op == "mul";
    add = add || op == "add";
  }
  if (!multiply) return "no floating-point multiply";
  if (!add) return "no floating-point add";
  return "";
}

std::string approximate_sqrt_fault(const Entry& entry) {
  bool approximate = false;
  for (const Instruction& instruction : entry.body) {
    const std::vector<std::string> p = parts(instruction.opcode);
    if (p.front() != "sqrt") continue;
    if (!has_part(p, "approx"))
      return "square root that is not the approximate one: " + instruction.opcode;
    approximate = true;
  }
  return approximate ? "" : "no square root";
}

std::string unsigned_truncation_fault(const Entry& entry) {
  bool converted = false;
  for (const Instruction& instruction : entry.body) {
    const std::vector<std::string> p = parts(instruction.opcode);
    // cvt.<modifiers>.<destination type>.<source type>
    if (p.front() != "cvt" || p.size() < 3 || !is_float_type(p.back())) continue;
    const std::string& destination = p[p.size() - 2];
    if (is_float_type(destination)) continue;
    if (destination != "u32" || p.back() != "f32" || !has_part(p, "rzi")) {
      return "float to integer conversion that is not cvt.rzi.u32.f32: " + instruction.opcode;
    }
    converted = true;
  }
  return converted ? "" : "no float to unsigned conversion";
}

std::string signed_guard_fault(const Entry& entry, size_t n) {
  if (n >= entry.params.size()) return "no parameter " + std::to_string(n);
  const std::string bound_address = "[" + entry.params[n] + "]";
  // Values computed from the thread's index, and from the parameter as loaded; loads from
  // memory end both.
  static const std::set<std::string> computing = {"mov", "cvt", "add", "sub", "mul", "mad", "shl",
                                                  "shr", "and", "or",  "xor", "neg", "min", "max"};
  std::set<std::string> index = {"%tid.x"};
  std::set<std::string> bound;
  // Repeats until neither set grows, because a loop in the kernel can use a register above the
  // line that computes it. The sets only gain names, so this ends.
  for (size_t known = 0; known != index.size() + bound.size();) {
    known = index.size() + bound.size();
    for (const Instruction& instruction : entry.body) {
      const std::vector<std::string> p = parts(instruction.opcode);
      const std::vector<std::string>& ops = instruction.operands;
      if (p.front() == "ld" && has_part(p, "param") && ops.size() == 2 && ops[1] == bound_address) {
        bound.insert(ops[0]);
      }
      if (computing.count(p.front()) == 0 || ops.empty()) continue;
      // Operand 0 is the destination, so sources start at 1.
      for (size_t k = 1; k < ops.size(); ++k) {
        if (index.count(ops[k]) != 0) index.insert(ops[0]);
        if (bound.count(ops[k]) != 0) bound.insert(ops[0]);
      }
    }
  }
  bool compared = false;
  for (const Instruction& instruction : entry.body) {
    const std::vector<std::string> p = parts(instruction.opcode);
    const std::vector<std::string>& ops = instruction.operands;
    if (p.front() != "setp" || ops.size() < 3) continue;
    const bool index_with_bound = (index.count(ops[1]) != 0 && bound.count(ops[2]) != 0) ||
                                  (index.count(ops[2]) != 0 && bound.count(ops[1]) != 0);
    if (!index_with_bound) continue;
    if (p.back() != "s32") {
      return "compares the index with " + entry.params[n] + " as " + p.back() + ": " +
             instruction.opcode;
    }
    compared = true;
  }
  return compared ? "" : "no comparison of the index with " + entry.params[n];
}

}  // namespace kernel_ptx
