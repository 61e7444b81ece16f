// Output checked against a pattern where parts of it differ from run to run.
#pragma once

#include <cctype>
#include <string>

// Whether `text` is `pattern`, where each "<n>" in the pattern stands for a whole number (one
// digit or more) and each "<address>" for a hexadecimal address (0x and its digits); the rest is
// exact.
inline bool matches_pattern(const std::string& text, const std::string& pattern) {
  size_t t = 0;
  size_t p = 0;
  while (p < pattern.size()) {
    const bool number = pattern.compare(p, 3, "<n>") == 0;
    const bool address = pattern.compare(p, 9, "<address>") == 0;
    if (!number && !address) {
      if (t == text.size() || text[t] != pattern[p]) return false;
      ++t;
      ++p;
      continue;
    }
    if (address) {
      if (text.compare(t, 2, "0x") != 0) return false;
      t += 2;
    }
    const size_t digits = t;
    while (t < text.size() && (address ? std::isxdigit(static_cast<unsigned char>(text[t]))
                                       : std::isdigit(static_cast<unsigned char>(text[t])))) {
      ++t;
    }
    if (t == digits) return false;
    p += number ? 3 : 9;
  }
  return t == text.size();
}
