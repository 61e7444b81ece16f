// Which instruction-set level the kernels' executor loops run at.
#include "cpu_runtime/isa.h"

#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "settings.h"

namespace cpu_runtime {
namespace {

// Indexed by the numeric value of Isa, so the order here must follow the enumerators, weakest
// level first: best_isa scans from the end and parse_isa turns a matching index back into a level.
constexpr const char* kNames[kIsaCount] = {"baseline", "x86-64-v3", "x86-64-v4"};

}  // namespace

#if defined(__x86_64__)
namespace {

// The features of each level, by the names that every compiler's __builtin_cpu_supports knows
// (GCC 11 and Clang before 17 know no level names), and those it does not name from CPUID.
bool has_x86_64_v3() {
  unsigned eax, ebx, ecx, edx;
  // Fails when the processor lacks this CPUID leaf; the level then counts as unsupported and the
  // unset registers are never read.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool f16c = ecx & (1u << 29), movbe = ecx & (1u << 22);
  // Overwrites ecx, so the bits of leaf 1 have to be extracted before this call.
  if (!__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) return false;
  const bool lzcnt = ecx & (1u << 5);
  return f16c && movbe && lzcnt && __builtin_cpu_supports("popcnt") &&
         __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("ssse3") &&
         __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("fma");
}

bool has_x86_64_v4() {
  return has_x86_64_v3() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

}  // namespace
#endif

bool isa_supported(Isa level) {
#if defined(__x86_64__)
  // Fills the data that __builtin_cpu_supports reads, which matters if this runs before the
  // program's constructors; repeating it is harmless.
  __builtin_cpu_init();
  switch (level) {
    case Isa::kX86_64_V4:
      return has_x86_64_v4();
    case Isa::kX86_64_V3:
      return has_x86_64_v3();
    case Isa::kBaseline:
      return true;
  }
  return false;
#else
  return level == Isa::kBaseline;
#endif
}

namespace {

// Never empty, since the baseline passes on every processor. With v3 but not v4 it gives
// "baseline, x86-64-v3".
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
  // Strongest level first. Index 0 is left out because the baseline needs no test: with v3 but not
  // v4, k = 2 fails and k = 1 is returned.
  for (int k = kIsaCount - 1; k > 0; --k) {
    if (isa_supported(static_cast<Isa>(k))) return static_cast<Isa>(k);
  }
  return Isa::kBaseline;
}

// The match is exact, case included. On failure only *error is written, on success only *level.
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
