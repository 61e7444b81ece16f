// What the tests of programs that open no window share: where the programs and their sources
// are, the exact message a failed check prints, and what Haldrin prints, worked out
// independently of it.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace program_test {

inline std::string program(const std::string& name) { return std::string(BIN_DIR) + "/" + name; }

// The 1-based number of the one line of `source` (relative to the project root) that contains
// `needle`, so that tests follow the code when lines move.
inline int line_of(const std::string& source, const std::string& needle) {
  std::ifstream in(std::string(SOURCE_DIR) + "/" + source);
  EXPECT_TRUE(in) << "cannot open " << source;
  int found = 0;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(needle) == std::string::npos) continue;
    EXPECT_EQ(found, 0) << "'" << needle << "' stands on more than one line of " << source;
    found = number;
  }
  EXPECT_NE(found, 0) << "'" << needle << "' is not in " << source;
  return found;
}

// What CUDA_CHECK prints when the call on the line of `source` holding `needle` fails.
inline std::string check_message(const std::string& source, const std::string& needle,
                                 cudaError_t status) {
  return "Cuda error in file '" + source + "' in line " + std::to_string(line_of(source, needle)) +
         " : " + cudaGetErrorString(status) + ".\n";
}

// Haldrin's 24 entries as it prints them, each i % 10 + plus.
inline std::string haldrin_values(int plus) {
  std::string text;
  char buffer[32];
  for (int i = 0; i < 24; ++i) {
    std::snprintf(buffer, sizeof buffer, "%d.000000 ", i % 10 + plus);
    text += buffer;
  }
  return text;
}

// What Haldrin prints before its first runtime call, and all that it prints when nothing fails.
inline std::string haldrin_first_block() { return "Antes: \n" + haldrin_values(0); }
inline std::string haldrin_output() {
  return haldrin_first_block() + "\n\nDespues: \n" + haldrin_values(1);
}

}  // namespace program_test
