// The vector program, run as a user runs it: the exact bytes it prints and its exit status,
// on success and with each of its checked calls failing in turn.
#include <cstdio>
#include <string>

#include "harness.h"
#include "program_test.h"

namespace {

using program_test::check_message;
using program_test::line_of;

const char* const kSource = "haldrin/Haldrin.cu";

std::string values(int plus) {
  std::string text;
  char buffer[32];
  for (int i = 0; i < 24; ++i) {
    std::snprintf(buffer, sizeof buffer, "%d.000000 ", i % 10 + plus);
    text += buffer;
  }
  return text;
}

const std::string kFirstBlock = "Antes: \n" + values(0);
const std::string kWholeOutput = kFirstBlock + "\n\nDespues: \n" + values(1);

harness::RunResult run_haldrin(const std::string& fail_rules) {
  return harness::run(program_test::program("Haldrin"), ".", {{"CPU_RUNTIME_FAIL", fail_rules}});
}

TEST(Haldrin, PrintsTheVectorBeforeAndAfterAddingOne) {
  const harness::RunResult r = run_haldrin("");
  EXPECT_EQ(kWholeOutput.size(), 454u);
  EXPECT_EQ(r.out, kWholeOutput);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
}

TEST(Haldrin, EachFailingCheckReportsItsLineAndEndsWithStatusOne) {
  const std::string last_error_line = std::to_string(line_of(kSource, "CUDA_CHECK_LAST"));
  struct Case {
    const char* rule;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"cudaMalloc:1", kFirstBlock,
       check_message(kSource, "CUDA_CHECK(cudaMalloc", cudaErrorMemoryAllocation)},
      {"device", kFirstBlock, check_message(kSource, "CUDA_CHECK(cudaMalloc", cudaErrorNoDevice)},
      {"cudaMemcpy:1", kFirstBlock,
       check_message(kSource, "cudaMemcpyHostToDevice", cudaErrorInvalidValue)},
      {"cudaMemcpy:2", kFirstBlock,
       check_message(kSource, "cudaMemcpyDeviceToHost", cudaErrorInvalidValue)},
      // The kernel's fault surfaces at the copy that waits for it.
      {"kernel:1", kFirstBlock,
       check_message(kSource, "cudaMemcpyDeviceToHost", cudaErrorLaunchFailure)},
      // A refused launch goes unnoticed until the last error is read.
      {"launch:1", kFirstBlock,
       "Cuda error: Error... in file 'haldrin/Haldrin.cu' in line " + last_error_line + " : " +
           cudaGetErrorString(cudaErrorInvalidConfiguration) + ".\n"},
      {"cudaFree:1", kWholeOutput,
       check_message(kSource, "CUDA_CHECK(cudaFree", cudaErrorInvalidValue)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const harness::RunResult r = run_haldrin(c.rule);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
  }
}

}  // namespace
