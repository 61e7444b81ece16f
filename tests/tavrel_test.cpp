// The blending program through its windows, its trackbar and its keys.
#include "harness.h"
#include "program_test.h"

namespace {

using program_test::combine;
using program_test::png_bytes;
using program_test::random_image;

class Tavrel : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write_bytes("baboon.jpg", png_bytes(first_));
    tree_.write_bytes("oskeval.jpg", png_bytes(second_));
  }
  harness::ScratchTree tree_;
  const cv::Mat first_ = random_image(161, 121, 1);
  const cv::Mat second_ = random_image(161, 121, 2);
};

TEST_F(Tavrel, ShowsBothInputsAndTheEvenBlendBeforeAnyMovement) {
  harness::Program p(program_test::program("Tavrel"), tree_.workdir());
  EXPECT_TRUE(p.shows("Original Frame1", first_));
  EXPECT_TRUE(p.shows("Original Frame2", second_));
  EXPECT_TRUE(p.shows("Composed Frame", program_test::even_blend(first_, second_)));
  program_test::expect_key_ends_cleanly(p, "Composed Frame", "Escape");
}

// Weights 1, 0, 1/4 and 3/4 are exact in single precision, so each blend is a whole-number
// formula. A key other than Esc in between leaves the loop running.
TEST_F(Tavrel, TheTrackbarSetsTheWeightOfTheNextBlend) {
  harness::Program p(program_test::program("Tavrel"), tree_.workdir());
  p.wait_window("Composed Frame");
  p.set_trackbar("Composed Frame", 100);
  EXPECT_TRUE(p.shows("Composed Frame", first_));
  p.set_trackbar("Composed Frame", 0);
  EXPECT_TRUE(p.shows("Composed Frame", second_));
  p.set_trackbar("Composed Frame", 25);
  EXPECT_TRUE(p.shows("Composed Frame",
                      combine(first_, second_, [](int a, int b) { return (a + 3 * b) / 4; })));
  p.send_key("Composed Frame", "a");
  p.set_trackbar("Composed Frame", 75);
  EXPECT_TRUE(p.shows("Composed Frame",
                      combine(first_, second_, [](int a, int b) { return (3 * a + b) / 4; })));
  program_test::expect_key_ends_cleanly(p, "Composed Frame", "Escape");
}

// Copying the first image's byte count out of a smaller second image would read past its end.
TEST_F(Tavrel, ImagesOfDifferentSizesAreRefusedBeforeAnyCopy) {
  tree_.write_bytes("oskeval.jpg", png_bytes(random_image(160, 121, 3)));
  harness::Program p(program_test::program("Tavrel"), tree_.workdir(),
                     {{"CPU_RUNTIME_FAIL", "cudaMemcpy:1"}});
  const harness::RunResult r = p.wait_exit();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Tavrel: the images must be the same size, but '../../baboon.jpg' is 161x121 and "
            "'../../oskeval.jpg' is 160x121\n");
  EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
}

}  // namespace
