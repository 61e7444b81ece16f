// What every image program does with inputs it cannot use and with no display to show on.
#include <string>
#include <vector>

#include "harness.h"
#include "program_test.h"

namespace {

using program_test::png_bytes;
using program_test::random_image;

struct Inputs {
  const char* program;
  std::vector<std::string> files;
};

const Inputs kPrograms[] = {
    {"Tavrel", {"baboon.jpg", "oskeval.jpg"}},
    {"Quenlor", {"Calibration_Grid.bmp"}},
    {"Brisvane", {"Estacion.jpg"}},
    {"Sorquil", {"Estacion.jpg"}},
};

std::string unreadable(const std::string& program, const std::string& file) {
  return program + ": cannot read the image '../../" + file +
         "' (missing, or not an image it can decode)\n";
}

// Each input in turn missing, then not an image: one line naming it, status 1, and no copy to
// the device (its injected failure would have been reported instead).
TEST(ImagePrograms, AnUnreadableInputEndsTheProgramBeforeAnyCopy) {
  for (const Inputs& in : kPrograms) {
    for (size_t broken = 0; broken < in.files.size(); ++broken) {
      for (const bool missing : {true, false}) {
        SCOPED_TRACE(std::string(in.program) + (missing ? " without " : " with garbage in ") +
                     in.files[broken]);
        harness::ScratchTree tree;
        for (size_t f = 0; f < in.files.size(); ++f) {
          if (f != broken) {
            tree.write_bytes(in.files[f], png_bytes(random_image(40, 30, 1)));
          } else if (!missing) {
            tree.write_bytes(in.files[f], "definitely not an image\n");
          }
        }
        harness::Program p(program_test::program(in.program), tree.workdir(),
                           {{"CPU_RUNTIME_FAIL", "cudaMemcpy:1"}});
        const harness::RunResult r = p.wait_exit();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, unreadable(in.program, in.files[broken]));
        EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
      }
    }
  }
}

TEST(ImagePrograms, WithoutADisplayTheySaySoInsteadOfAborting) {
  for (const Inputs& in : kPrograms) {
    for (const char* display : {"", ":4097"}) {
      SCOPED_TRACE(std::string(in.program) + " with DISPLAY=" + display);
      harness::ScratchTree tree;
      for (const std::string& f : in.files) tree.write_bytes(f, png_bytes(random_image(40, 30, 1)));
      const harness::RunResult r =
          harness::run(program_test::program(in.program), tree.workdir(), {{"DISPLAY", display}});
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string(in.program) +
                           ": cannot open its windows: no X display is available (DISPLAY is " +
                           (*display ? display : "not set") + ")\n");
      EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    }
  }
}

}  // namespace
