// The harness's own test, against harness_demo_app and small shell scripts.
#include <signal.h>

#include <cerrno>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Duration;

// A fresh generator per call makes the result depend on the seed alone. The upper bound of 256 is
// exclusive, so values cover 0 to 255. Random pixels make a chance match at a second position
// practically impossible, so the position tests can expect one exact answer.
cv::Mat noise(cv::Size size, uint64_t seed) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// Size and type come first because cv::norm throws when they differ. NORM_INF is the largest
// absolute difference, so zero means every channel of every pixel agrees.
bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The message of what `step` throws, or "" if it throws nothing.
std::string failure_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The shebang is needed because programs are started by exec without a shell. Permissions are
// added, not replaced, since sh must still be able to read the file.
fs::path write_script(const harness::ScratchTree& tree, const std::string& name,
                      const std::string& text) {
  const fs::path path = tree.write_bytes(name, "#!/bin/sh\n" + text);
  fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
  return path;
}

// The demo's "Composed Frame" encodes its trackbar position in the image's colour.
cv::Mat composed(int alpha) {
  // Size and formula must match the demo's. Position 50 gives B, G, R = 50, 205, 100, and at 100
  // the red value is 200, so nothing saturates. Neighbouring positions differ by only 1, 1 and 2,
  // so telling them apart needs zero tolerance.
  return cv::Mat(120, 160, CV_8UC3, cv::Scalar(alpha, 255 - alpha, 2 * alpha));
}

TEST(FindTest, FindsANeedleExactlyWhereItIs) {
  const cv::Mat haystack = noise({300, 200}, 1);
  const cv::Mat needle = haystack(cv::Rect(57, 31, 40, 25)).clone();
  EXPECT_EQ(harness::find_exactly(haystack, needle), cv::Point(57, 31));
  // With the arguments swapped the needle is larger than the haystack, which must count as no
  // match, not as an error.
  EXPECT_FALSE(harness::find_exactly(needle, haystack));
  EXPECT_FALSE(harness::find_exactly(haystack, noise({40, 25}, 2)));
}

TEST(FindTest, ToleranceAllowsOnlySmallDifferences) {
  const cv::Mat haystack = noise({300, 200}, 3);
  cv::Mat needle = haystack(cv::Rect(120, 80, 30, 30)).clone();
  // A reference into the needle, so the assignments below edit its pixel at row 17, column 9.
  uchar& value = needle.at<cv::Vec3b>(17, 9)[1];
  const int original = value;
  // Stepping towards the middle keeps the value in range even after two steps: 127 becomes 129 and
  // 255 becomes 253, with no wraparound.
  const int step = original < 128 ? 1 : -1;
  value = original + step;
  EXPECT_FALSE(harness::find_exactly(haystack, needle));
  EXPECT_EQ(harness::find_within(haystack, needle, 1), cv::Point(120, 80));
  value = original + 2 * step;
  EXPECT_FALSE(harness::find_within(haystack, needle, 1));
  EXPECT_EQ(harness::find_within(haystack, needle, 2), cv::Point(120, 80));
}

TEST(FindTest, LooksForAOneChannelNeedleAsGrey) {
  cv::Mat grey(90, 120, CV_8UC1);
  cv::RNG(7).fill(grey, cv::RNG::UNIFORM, 0, 256);
  cv::Mat haystack;
  cv::cvtColor(grey, haystack, cv::COLOR_GRAY2BGR);
  EXPECT_EQ(harness::find_exactly(haystack, grey(cv::Rect(30, 20, 25, 15))), cv::Point(30, 20));
  // Row 25, column 40 lies inside the searched patch (columns 30 to 54, rows 20 to 34). Flipping
  // the lowest bit changes red by exactly one.
  haystack.at<cv::Vec3b>(25, 40)[2] ^= 1;  // no longer grey there
  EXPECT_FALSE(harness::find_exactly(haystack, grey(cv::Rect(30, 20, 25, 15))));
}

TEST(ScratchTreeTest, WorkdirIsTwoLevelsBelowRootAndAllIsRemoved) {
  // Copied out of the block so that the path can still be checked after the tree is destroyed.
  fs::path root;
  {
    const harness::ScratchTree tree;
    root = tree.root();
    EXPECT_EQ(fs::canonical(tree.workdir() / ".." / ".."), fs::canonical(root));
    const cv::Mat image = noise({33, 21}, 4);
    EXPECT_TRUE(identical(cv::imread(tree.write_image("lossless.bmp", image).string()), image));
    EXPECT_TRUE(identical(cv::imread(tree.write_image("sub/lossless.png", image).string()), image));
    // JPEG is lossy, so only the size can be compared.
    EXPECT_EQ(cv::imread(tree.write_image("photo.jpg", image).string()).size(), image.size());
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(RunTest, CapturesExactBytesAndExitStatus) {
  const harness::ScratchTree tree;
  // Binary bytes, and more of them than a pipe holds, read through the "../../" layout.
  const std::string payload = std::string("\0\x01\xff\r\n", 5) + std::string(300000, 'x');
  tree.write_bytes("payload.bin", payload);
  const fs::path tool =
      write_script(tree, "tool.sh",
                   "cat ../../payload.bin\nprintf 'probe=%s\\n' \"$HARNESS_PROBE\" >&2\nexit 3\n");
  const harness::RunResult result =
      harness::run(tool.string(), tree.workdir(), {{"HARNESS_PROBE", "a b"}});
  EXPECT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.timed_out);
  // Compared as a bool so that a failure prints the size, not 300005 bytes of payload.
  EXPECT_TRUE(result.out == payload) << "stdout differs: " << result.out.size() << " bytes";
  EXPECT_EQ(result.err, "probe=a b\n");
}

TEST(RunTest, KillsTheWholeGroupAtTheDeadline) {
  const harness::ScratchTree tree;
  const fs::path tool = write_script(tree, "hang.sh", "echo started\nsleep 600 &\nwait\n");
  harness::Process process(tool.string(), {}, tree.workdir(), {});
  // The deadline below is zero, so without this wait the script could be killed before it printed
  // anything.
  ASSERT_TRUE(harness::poll_until([&] { return process.out() == "started\n"; }));
  // The background sleep holds stdout open too: wait() returning shows the group was killed.
  const harness::RunResult result = process.wait(Duration::zero());
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.term_signal, SIGKILL);
  EXPECT_EQ(result.out, "started\n");
}

TEST(RunTest, SaysWhyAProgramCannotStart) {
  const harness::ScratchTree tree;
  const std::string message =
      failure_of([&] { harness::run((tree.root() / "missing").string(), tree.workdir()); });
  EXPECT_NE(message.find("cannot start " + (tree.root() / "missing").string()), std::string::npos)
      << message;
}

TEST(RunTest, DemoWithoutItsImageFails) {
  const harness::ScratchTree tree;
  // OPENCV_LOG_LEVEL=ERROR keeps imread's own warning about the missing file off stderr.
  const harness::RunResult result =
      harness::run(HARNESS_DEMO_APP, tree.workdir(), {{"OPENCV_LOG_LEVEL", "ERROR"}});
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "cannot read ../../a.png\n");
}

// Members are initialised in declaration order: the folder, then the image in it, then the program
// that reads it. Destruction runs in reverse, so the program has ended before its folder is
// removed.
class DemoTest : public testing::Test {
 protected:
  // Ends the demo the way a person does and checks it leaves quietly.
  void expect_escape_ends_it_cleanly() {
    // A failed ASSERT returns from this helper only, not from the calling test, so the tests call
    // it as their last step.
    ASSERT_TRUE(app.send_key_until("Composed Frame", "Escape", [&] { return !app.running(); }));
    const harness::RunResult result = app.wait_exit();
    EXPECT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }

  harness::ScratchTree tree;
  // Read back from the written file, so the tests compare with the pixels the demo itself decodes.
  const cv::Mat original =
      cv::imread(tree.write_image("a.png", noise({203, 157}, 5)).string(), cv::IMREAD_COLOR);
  harness::Program app{HARNESS_DEMO_APP, tree.workdir()};
};

TEST_F(DemoTest, ShowsItsImagesExactly) {
  EXPECT_TRUE(app.shows("Original Frame", original));
  EXPECT_TRUE(app.shows("Composed Frame", composed(50)));
  const cv::Mat window = app.capture("Original Frame");
  EXPECT_GT(window.cols, original.cols);  // toolbar and status bar around the image
  EXPECT_GT(window.rows, original.rows);
}

TEST_F(DemoTest, EscapeEndsItWithStatusZeroAndNoOutput) {
  ASSERT_TRUE(app.shows("Composed Frame", composed(50)));
  expect_escape_ends_it_cleanly();
}

TEST_F(DemoTest, OtherKeysKeepItRunning) {
  ASSERT_TRUE(app.shows("Composed Frame", composed(50)));
  app.send_key("Composed Frame", "a");
  app.send_key("Original Frame", "space");
  // Events arrive in order, so answering a later trackbar move means the keys were read.
  app.set_trackbar("Composed Frame", 7);
  EXPECT_TRUE(app.shows("Composed Frame", composed(7)));
  EXPECT_TRUE(app.running());
  expect_escape_ends_it_cleanly();
}

TEST_F(DemoTest, TrackbarReachesExactPositions) {
  // (asked for, shown): the trackbar's maximum is 100.
  const std::vector<std::pair<int, int>> moves = {{0, 0}, {100, 100}, {37, 37}, {1, 1}, {130, 100}};
  ASSERT_TRUE(app.shows("Composed Frame", composed(50)));
  // Each expected position differs from the one before (50, 0, 100, 37, 1, 100), so a picture left
  // over from the previous move cannot pass. Asking for 130 sends 130 Right presses and stops at
  // 100.
  for (const auto& [asked, shown] : moves) {
    app.set_trackbar("Composed Frame", asked);
    EXPECT_TRUE(app.shows("Composed Frame", composed(shown))) << "asked for " << asked;
  }
  expect_escape_ends_it_cleanly();  // with the slider holding the keyboard focus
}

TEST_F(DemoTest, MissingWindowIsReportedWithTheWindowsThatExist) {
  // Both windows must be up before the short wait below, or the message might not list them.
  ASSERT_TRUE(app.shows("Original Frame", original));
  ASSERT_TRUE(app.shows("Composed Frame", composed(50)));
  const std::string message = failure_of([&] { app.wait_window("Other Frame", Duration(300)); });
  EXPECT_NE(message.find("\"Other Frame\" did not appear"), std::string::npos) << message;
  EXPECT_NE(message.find("\"Original Frame\""), std::string::npos) << message;
  EXPECT_NE(message.find("\"Composed Frame\""), std::string::npos) << message;
}

TEST_F(DemoTest, FailedShowsSavesWhatWasOnScreen) {
  ASSERT_TRUE(app.shows("Original Frame", original));
  const testing::AssertionResult result =
      app.shows("Original Frame", composed(0), 0, Duration(300));
  ASSERT_FALSE(result);
  const std::string message = result.message();
  const size_t at = message.find("saved as ");
  ASSERT_NE(at, std::string::npos) << message;
  // "saved as " is 9 characters long and the path runs to the end of that line. If no newline
  // follows, the length is still huge and substr takes the rest of the message.
  const std::string saved = message.substr(at + 9, message.find('\n', at) - at - 9);
  // The capture includes the toolbar and status bar, so the image is searched for inside it.
  EXPECT_TRUE(harness::find_exactly(cv::imread(saved), original)) << message;
  fs::remove(saved);
}

TEST(ProgramTest, DestructorEndsTheProgram) {
  const harness::ScratchTree tree;
  tree.write_image("a.png", noise({50, 40}, 6));
  pid_t pid;
  {
    harness::Program app(HARNESS_DEMO_APP, tree.workdir());
    ASSERT_TRUE(app.shows("Composed Frame", composed(50)));
    pid = app.pid();
  }
  // Signal 0 delivers nothing and only tests whether the process exists. An unreaped zombie would
  // still be found, so ESRCH shows the destructor both ended the program and collected its status.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
