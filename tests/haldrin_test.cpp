// The vector program, run as a user runs it: the exact bytes it prints and its exit status.
// Its failing checks are in fault_sweep_test.cpp.
#include <string>

#include "process.h"
#include "program_output.h"

namespace {

TEST(Haldrin, PrintsTheVectorBeforeAndAfterAddingOne) {
  const std::string output = program_test::haldrin_output();
  EXPECT_EQ(output.size(), 454u);
  const harness::RunResult r = harness::run(program_test::program("Haldrin"), ".");
  EXPECT_EQ(r.out, output);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
}

// Standard output on a full device: the shell only redirects it and becomes the program.
TEST(Haldrin, SaysSoWhenItsOutputIsLost) {
  harness::Process p("sh", {"-c", "exec \"$0\" > /dev/full", program_test::program("Haldrin")}, ".",
                     {});
  const harness::RunResult r = p.wait(harness::kTimeout);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Haldrin: its output could not be written in full\n");
  EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
}

}  // namespace
