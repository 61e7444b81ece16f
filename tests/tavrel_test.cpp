// The blending program through its windows, its trackbar and its keys.
#include <functional>
#include <string>

#include "harness.h"
#include "program_test.h"

namespace {

using program_test::check_message;
using program_test::png_bytes;
using program_test::random_image;

const char* const kSource = "tavrel/Tavrel.cpp";

// Pixel by pixel, channel by channel.
cv::Mat combine(const cv::Mat& a, const cv::Mat& b, const std::function<int(int, int)>& f) {
  cv::Mat out(a.size(), CV_8UC3);
  for (int i = 0; i < static_cast<int>(a.total()) * 3; ++i)
    out.data[i] = uchar(f(a.data[i], b.data[i]));
  return out;
}

class Tavrel : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write_bytes("baboon.jpg", png_bytes(first_));
    tree_.write_bytes("oskeval.jpg", png_bytes(second_));
  }
  void expect_esc_ends_cleanly(harness::Program& p) {
    EXPECT_TRUE(p.send_key_until("Composed Frame", "Escape", [&] { return !p.running(); }));
    const harness::RunResult r = p.wait_exit();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
  }

  harness::ScratchTree tree_;
  const cv::Mat first_ = random_image(161, 121, 1);
  const cv::Mat second_ = random_image(161, 121, 2);
};

TEST_F(Tavrel, ShowsBothInputsAndTheEvenBlendBeforeAnyMovement) {
  harness::Program p(program_test::program("Tavrel"), tree_.workdir());
  EXPECT_TRUE(p.shows("Original Frame1", first_));
  EXPECT_TRUE(p.shows("Original Frame2", second_));
  EXPECT_TRUE(p.shows("Composed Frame",
                      combine(first_, second_, [](int a, int b) { return (a + b) / 2; })));
  expect_esc_ends_cleanly(p);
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
  expect_esc_ends_cleanly(p);
}

TEST_F(Tavrel, AFailedCopyReportsItsCheckAndEndsWithStatusOne) {
  struct Case {
    const char* rule;
    std::string err;
  };
  const Case cases[] = {
      {"cudaMemcpy:1",
       check_message(kSource, "CUDA_CHECK(cudaMemcpy(Image1_dev", cudaErrorInvalidValue)},
      {"cudaMemcpy:2",
       check_message(kSource, "CUDA_CHECK(cudaMemcpy(Image2_dev", cudaErrorInvalidValue)},
      {"cudaMemcpy:3",
       check_message(kSource, "CUDA_CHECK(cudaMemcpy(composed.data", cudaErrorInvalidValue)},
      // The copy back of a later pass of the loop.
      {"cudaMemcpy:6",
       check_message(kSource, "CUDA_CHECK(cudaMemcpy(composed.data", cudaErrorInvalidValue)},
      // A blend that faults surfaces at the copy back that waits for it.
      {"kernel:2",
       check_message(kSource, "CUDA_CHECK(cudaMemcpy(composed.data", cudaErrorLaunchFailure)},
      // A failed allocation is not checked: the blend writes through the null pointer, which
      // faults as on a GPU, and the copy back reports it.
      {"cudaMalloc:3",
       "cpu runtime: kernel Compose_Images accessed memory outside its device allocations; the "
       "launch was aborted\n" +
           check_message(kSource, "CUDA_CHECK(cudaMemcpy(composed.data", cudaErrorIllegalAddress)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    harness::Program p(program_test::program("Tavrel"), tree_.workdir(),
                       {{"CPU_RUNTIME_FAIL", c.rule}});
    const harness::RunResult r = p.wait_exit();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
  }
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
