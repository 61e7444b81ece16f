// The bright-pixel marking program and the device-memory round trip, through their windows.
#include "harness.h"
#include "program_test.h"

namespace {

using program_test::expect_key_ends_cleanly;
using program_test::marked;
using program_test::png_bytes;
using program_test::random_image;

// Random pixels with bright patches, some just above and some just below the threshold.
cv::Mat scene() {
  // The patches set below start at x = 5, 20, 35 and 50 and are 10 wide, so none overwrites
  // another and random pixels remain between them.
  cv::Mat image = random_image(183, 127, 9);
  image(cv::Rect(5, 5, 10, 10)).setTo(cv::Scalar(255, 255, 255));
  // 753 / 3 = 251 is above the threshold of 250, while 752 / 3 in the next patch truncates to 250
  // and is not.
  image(cv::Rect(20, 5, 10, 10)).setTo(cv::Scalar(243, 255, 255));  // sum 753: marked
  image(cv::Rect(35, 5, 10, 10)).setTo(cv::Scalar(255, 255, 242));  // sum 752: not marked
  image(cv::Rect(50, 5, 10, 10)).setTo(cv::Scalar(250, 250, 250));
  return image;
}

TEST(Brisvane, ShowsTheImageUnmarkedAndThenWithItsBrightPixelsBlue) {
  const cv::Mat image = scene();
  // If marking left the scene as it is, a program that never marked a pixel would pass as well.
  ASSERT_NE(cv::norm(image, marked(image), cv::NORM_INF), 0);
  harness::ScratchTree tree;
  tree.write_bytes("Estacion.jpg", png_bytes(image));
  harness::Program p(program_test::program("Brisvane"), tree.workdir());
  EXPECT_TRUE(p.shows("Modified Frame", marked(image)));
  // The original must still be unmarked while the modified frame is on show.
  EXPECT_TRUE(p.shows("Original Frame", image));
  expect_key_ends_cleanly(p, "Original Frame", "x");
}

TEST(Sorquil, ShowsTheImageExactlyAsReadAfterItsTripThroughDeviceMemory) {
  const cv::Mat colour = random_image(183, 127, 4);
  cv::Mat grey(121, 165, CV_8UC1);
  cv::randu(grey, 0, 256);
  cv::Mat grey_as_colour;
  cv::cvtColor(grey, grey_as_colour, cv::COLOR_GRAY2BGR);
  struct Case {
    const char* what;
    cv::Mat file;
    cv::Mat shown;
  };
  // The grey file has one channel but is expected on screen with three equal ones, since the
  // program reads it as colour and sizes its copies in uchar3.
  const Case cases[] = {{"colour", colour, colour}, {"grey-scale", grey, grey_as_colour}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::ScratchTree tree;
    tree.write_bytes("Estacion.jpg", png_bytes(c.file));
    harness::Program p(program_test::program("Sorquil"), tree.workdir());
    EXPECT_TRUE(p.shows("Original Frame", c.shown));
    expect_key_ends_cleanly(p, "Original Frame", "space");
  }
}

}  // namespace
