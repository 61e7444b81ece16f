// Which instruction-set level the kernels' executor loops run at.
#include "cpu_runtime/isa.h"

#include <string>

#include "settings.h"

namespace cpu_runtime {
namespace {

constexpr const char* kNames[kIsaCount] = {"baseline", "x86-64-v3", "x86-64-v4"};

}  // namespace

bool isa_supported(Isa level) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  switch (level) {
    case Isa::kX86_64_V4:
      return __builtin_cpu_supports("x86-64-v4");
    case Isa::kX86_64_V3:
      return __builtin_cpu_supports("x86-64-v3");
    case Isa::kBaseline:
      return true;
  }
  return false;
#else
  return level == Isa::kBaseline;
#endif
}

namespace {

std::string supported_list() {
  std::string list;
  for (int k = 0; k < kIsaCount; ++k) {
    if (!isa_supported(static_cast<Isa>(k))) continue;
    list += list.empty() ? "" : ", ";
    list += kNames[k];
  }
  return list;
}

}  // namespace

Isa isa() { return detail::settings().isa; }

const char* isa_name(Isa level) { return kNames[static_cast<int>(level)]; }

namespace detail {

Isa best_isa() {
  for (int k = kIsaCount - 1; k > 0; --k) {
    if (isa_supported(static_cast<Isa>(k))) return static_cast<Isa>(k);
  }
  return Isa::kBaseline;
}

bool parse_isa(const std::string& text, Isa* level, std::string* error) {
  for (int k = 0; k < kIsaCount; ++k) {
    if (text != kNames[k]) continue;
    if (!isa_supported(static_cast<Isa>(k))) {
      *error =
          "this processor does not support " + text + " (it supports " + supported_list() + ")";
      return false;
    }
    *level = static_cast<Isa>(k);
    return true;
  }
  *error =
      "'" + text + "' is not an instruction-set level (expected baseline, x86-64-v3 or x86-64-v4)";
  return false;
}

}  // namespace detail
}  // namespace cpu_runtime
