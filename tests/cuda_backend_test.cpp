// The programs built on the real GPU runtime, run on a machine without a GPU: each fails at its
// first checked call with that check's message, and status 1.
#include <regex>
#include <string>

#include "harness.h"
#include "program_test.h"

namespace {

using program_test::line_of;
using program_test::png_bytes;
using program_test::random_image;

// The check's message, whatever words the runtime has for the missing device.
std::regex check_failure(const std::string& source, const std::string& needle) {
  return std::regex("Cuda error in file '" + source + "' in line " +
                    std::to_string(line_of(source, needle)) + " : [^\\n]+\\.\\n");
}

TEST(CudaBackend, HaldrinPrintsItsFirstBlockThenFailsAtItsAllocation) {
  const harness::RunResult r = harness::run(program_test::program("Haldrin"), ".");
  EXPECT_EQ(r.out, program_test::haldrin_first_block());
  EXPECT_TRUE(std::regex_match(r.err, check_failure("haldrin/Haldrin.cu", "CUDA_CHECK(cudaMalloc")))
      << r.err;
  EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
}

// The image programs do not check their allocations: their first checked call is the copy of
// the input to the device.
TEST(CudaBackend, ImageProgramsFailAtTheirFirstCopyToTheDevice) {
  struct Case {
    const char* program;
    const char* source;
    const char* needle;
  };
  const Case cases[] = {
      {"Tavrel", "tavrel/Tavrel.cpp", "CUDA_CHECK(cudaMemcpy(Image1_dev"},
      {"Quenlor", "quenlor/Quenlor.cpp", "cudaMemcpyHostToDevice"},
      {"Brisvane", "brisvane/Brisvane.cpp", "cudaMemcpyHostToDevice"},
      {"Sorquil", "sorquil/Sorquil.cpp", "cudaMemcpyHostToDevice"},
  };
  harness::ScratchTree tree;
  const std::string image = png_bytes(random_image(160, 120, 1));
  for (const char* file : {"baboon.jpg", "oskeval.jpg", "Calibration_Grid.bmp", "Estacion.jpg"}) {
    tree.write_bytes(file, image);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    harness::Program p(program_test::program(c.program), tree.workdir());
    const harness::RunResult r = p.wait_exit();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, check_failure(c.source, c.needle))) << r.err;
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
  }
}

}  // namespace
