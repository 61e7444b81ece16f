// What every image program does with each kind of file that may stand at one of its input paths,
// and with no display to show on. A file that decodes is shown as the colour image it stands
// for; anything else ends the program before any copy to the device, with one line that names
// the path, and status 1.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "program_test.h"

namespace {

using program_test::png_bytes;
using program_test::random_image;
using Images = std::vector<cv::Mat>;

// A window, and what it shows given the images the program read.
struct Window {
  const char* title;
  std::function<cv::Mat(const Images&)> view;
  int tolerance = 0;
};

// Shows input `k` as it was read.
std::function<cv::Mat(const Images&)> input(size_t k) {
  return [k](const Images& in) { return in[k]; };
}

struct ImageProgram {
  const char* name;
  std::vector<std::string> files;
  std::vector<Window> windows;
  const char* end_key;  // typed into the last window
};

const std::vector<ImageProgram>& image_programs() {
  static const std::vector<ImageProgram> programs = {
      {"Tavrel",
       {"baboon.jpg", "oskeval.jpg"},
       {{"Original Frame1", input(0)},
        {"Original Frame2", input(1)},
        {"Composed Frame",
         [](const Images& in) { return program_test::even_blend(in[0], in[1]); }}},
       "Escape"},
      // Within one grey level: the program rounds in single precision.
      {"Quenlor",
       {"Calibration_Grid.bmp"},
       {{"Original Frame", input(0)},
        {"GradientMagnitude Frame",
         [](const Images& in) { return program_test::gradient_view(in[0]); }, 1}},
       "space"},
      {"Brisvane",
       {"Estacion.jpg"},
       {{"Original Frame", input(0)},
        {"Modified Frame", [](const Images& in) { return program_test::marked(in[0]); }}},
       "space"},
      {"Sorquil", {"Estacion.jpg"}, {{"Original Frame", input(0)}}, "space"},
  };
  return programs;
}

// Puts something at the input path `file` of the tree.
using Put = std::function<void(const harness::ScratchTree&, const std::string& file)>;

// What may stand at an input path. `shows` is the colour image a file that decodes stands for;
// for any other, `refusal` is the reason that the program's one line gives.
struct Input {
  const char* name;
  Put put;
  cv::Mat shows;
  const char* refusal = nullptr;
};

const char* const kUndecodable = "missing, or not an image it can decode";
const char* const kCutShortJpeg = "its JPEG data is cut short";
const char* const kCutShortPng = "its PNG data is cut short";
const char* const kNotRegular = "not a regular file";

cv::Mat noise(int rows, int cols, int type, double top, uint64_t seed) {
  cv::Mat image(rows, cols, type);
  cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, top);
  return image;
}

Put bytes(std::string content) {
  return [content](const harness::ScratchTree& tree, const std::string& file) {
    tree.write_bytes(file, content);
  };
}

void put_fifo(const harness::ScratchTree& tree, const std::string& file) {
  EXPECT_EQ(mkfifo((tree.root() / file).c_str(), 0600), 0) << std::strerror(errno);
}

// A UNIX socket's file, which stays after the socket is closed.
void put_socket(const harness::ScratchTree& tree, const std::string& file) {
  const std::string path = (tree.root() / file).string();
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  close(fd);
}

// A symbolic link to `target` (relative to the tree's root, or absolute), which `make` puts there
// first unless it is null.
Put symlink_to(const std::string& target, Put make = nullptr) {
  return [=](const harness::ScratchTree& tree, const std::string& file) {
    if (make) make(tree, target);
    std::filesystem::create_symlink(target, tree.root() / file);
  };
}

std::string random_bytes(size_t n) {
  std::mt19937 rng(3);
  std::string text(n, '\0');
  for (char& c : text) c = static_cast<char>(rng());
  return text;
}

std::string jpeg_bytes(const cv::Mat& image, const std::vector<int>& params = {}) {
  std::vector<uchar> jpeg;
  EXPECT_TRUE(cv::imencode(".jpg", image, jpeg, params));
  return std::string(jpeg.begin(), jpeg.end());
}

// What the image library makes of a whole file.
cv::Mat decoded(const std::string& file) {
  return cv::imdecode(std::vector<uchar>(file.begin(), file.end()), cv::IMREAD_COLOR);
}

std::string first(size_t n, const std::string& file) { return file.substr(0, n); }
std::string first_half(const std::string& file) { return first(file.size() / 2, file); }

// A bitmap whose header claims 100000 x 100000 pixels, followed by the data of a small one.
std::string oversized_bitmap() {
  std::vector<uchar> bmp;
  EXPECT_TRUE(cv::imencode(".bmp", random_image(4, 4, 6), bmp));
  const uint32_t side = 100000;
  for (int k = 0; k < 4; ++k) {  // width at offset 18, height at 22, little-endian
    bmp[18 + k] = static_cast<uchar>(side >> (8 * k));
    bmp[22 + k] = static_cast<uchar>(side >> (8 * k));
  }
  return std::string(bmp.begin(), bmp.end());
}

cv::Mat grey_as_colour(const cv::Mat& grey) {
  cv::Mat colour;
  cv::merge(Images{grey, grey, grey}, colour);
  return colour;
}

// A 16-bit level read as 8 bits keeps its high byte.
cv::Mat high_bytes(const cv::Mat& wide) {
  cv::Mat narrow(wide.size(), CV_8UC3);
  for (size_t i = 0; i < wide.total() * 3; ++i) {
    narrow.data[i] = static_cast<uchar>(wide.ptr<uint16_t>()[i] >> 8);
  }
  return narrow;
}

// Alpha is dropped, not blended with anything.
cv::Mat without_alpha(const cv::Mat& bgra) {
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

const std::vector<Input>& inputs() {
  // At least 121 rows, which the windows show at their own size.
  static const cv::Mat grey = noise(121, 161, CV_8UC1, 256, 1);
  static const cv::Mat deep = noise(121, 161, CV_16UC3, 65536, 2);
  static const cv::Mat translucent = noise(121, 161, CV_8UC4, 256, 3);
  // Bright enough for Brisvane to paint it.
  static const cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(251, 253, 252));
  static const cv::Mat row = random_image(20000, 1, 4);
  static const std::string grey_png = png_bytes(grey);
  static const std::string jpeg = jpeg_bytes(random_image(161, 121, 5));
  static const std::string progressive =
      jpeg_bytes(random_image(161, 121, 6), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  static const std::string restarts =
      jpeg_bytes(random_image(161, 121, 7), {cv::IMWRITE_JPEG_RST_INTERVAL, 1});
  // Cameras and editors append data such as a thumbnail after the end of the image: a start of
  // scan and an end of image follow the real ones.
  static const std::string thumbnail = jpeg_bytes(random_image(16, 12, 8));
  // A comment segment at the front that holds an end-of-image marker: only the walk over
  // segment lengths tells it from the real one.
  static const std::string commented =
      jpeg.substr(0, 2) + std::string("\xFF\xFE\x00\x04\xFF\xD9", 6) + jpeg.substr(2);
  static const std::vector<Input> all = {
      {"missing", [](const harness::ScratchTree&, const std::string&) {}, {}, kUndecodable},
      {"empty", bytes(""), {}, kUndecodable},
      {"random_bytes", bytes(random_bytes(4096)), {}, kUndecodable},
      {"cut_short_jpeg", bytes(first_half(jpeg)), {}, kCutShortJpeg},
      {"jpeg_cut_in_its_headers", bytes(first(100, jpeg)), {}, kCutShortJpeg},
      {"jpeg_without_end_of_image", bytes(first(jpeg.size() - 2, jpeg)), {}, kCutShortJpeg},
      {"cut_short_jpeg_with_end_of_image_in_a_comment",
       bytes(first_half(commented)),
       {},
       kCutShortJpeg},
      {"jpeg_then_text", bytes(jpeg + "taken 2021-06-01"), decoded(jpeg)},
      {"jpeg_then_start_of_scan",
       bytes(jpeg + std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10)), decoded(jpeg)},
      {"jpeg_then_end_of_image", bytes(jpeg + "\xFF\xD9"), decoded(jpeg)},
      {"jpeg_then_thumbnail", bytes(jpeg + thumbnail), decoded(jpeg)},
      {"progressive_jpeg", bytes(progressive), decoded(progressive)},
      {"cut_short_progressive_jpeg", bytes(first_half(progressive)), {}, kCutShortJpeg},
      {"jpeg_with_restart_markers", bytes(restarts), decoded(restarts)},
      {"cut_short_png", bytes(first_half(grey_png)), {}, kCutShortPng},
      {"png_without_its_end_chunk", bytes(first(grey_png.size() - 12, grey_png)), {}, kCutShortPng},
      {"png_then_text", bytes(grey_png + "IEND"), grey_as_colour(grey)},
      {"directory",
       [](const harness::ScratchTree& tree, const std::string& file) {
         std::filesystem::create_directories(tree.root() / file);
       },
       {},
       kNotRegular},
      // Opened as a file, a FIFO would keep the program waiting for a writer forever.
      {"fifo", put_fifo, {}, kNotRegular},
      {"symlink_to_fifo", symlink_to("pipe", put_fifo), {}, kNotRegular},
      {"socket", put_socket, {}, kNotRegular},
      {"symlink_to_device", symlink_to("/dev/null"), {}, kNotRegular},
      {"dangling_symlink", symlink_to("nowhere"), {}, kUndecodable},
      {"symlink_to_image", symlink_to("real.png", bytes(grey_png)), grey_as_colour(grey)},
      {"oversized_header",
       bytes(oversized_bitmap()),
       {},
       "its header claims a size too large to decode"},
      {"grey", bytes(grey_png), grey_as_colour(grey)},
      {"16_bit", bytes(png_bytes(deep)), high_bytes(deep)},
      {"alpha", bytes(png_bytes(translucent)), without_alpha(translucent)},
      {"one_pixel", bytes(png_bytes(pixel)), pixel},
      {"one_row", bytes(png_bytes(row)), row},
  };
  return all;
}

// A window magnifies an image of one pixel to a square of about 70 x 70 screen pixels (with the
// channel values printed on it): a block of its colour is what it shows. Wider images, even of
// one row, are shown pixel for pixel.
cv::Mat as_shown(const cv::Mat& image) {
  if (image.total() != 1) return image;
  cv::Mat block;
  cv::repeat(image, 16, 16, block);
  return block;
}

struct Case {
  size_t program;
  size_t file;  // the input that `input` stands at; the others are good images
  size_t input;
};

void PrintTo(const Case& c, std::ostream* os) {
  const ImageProgram& program = image_programs()[c.program];
  *os << program.name << " " << program.files[c.file] << " " << inputs()[c.input].name;
}

std::vector<Case> every_input_of_every_program() {
  std::vector<Case> cases;
  for (size_t p = 0; p < image_programs().size(); ++p) {
    for (size_t f = 0; f < image_programs()[p].files.size(); ++f) {
      for (size_t i = 0; i < inputs().size(); ++i) cases.push_back({p, f, i});
    }
  }
  return cases;
}

class ImageInput : public ::testing::TestWithParam<Case> {};

TEST_P(ImageInput, IsShownAsTheImageItStandsForOrRefusedInOneLine) {
  const ImageProgram& program = image_programs()[GetParam().program];
  const std::string& file = program.files[GetParam().file];
  const Input& input = inputs()[GetParam().input];
  // The other inputs are good images of the size that this one decodes to: Tavrel's two must
  // match.
  const cv::Size size = input.shows.empty() ? cv::Size(40, 30) : input.shows.size();
  harness::ScratchTree tree;
  Images read;
  for (size_t f = 0; f < program.files.size(); ++f) {
    if (f == GetParam().file) {
      input.put(tree, file);
      read.push_back(input.shows);
    } else {
      read.push_back(random_image(size.width, size.height, 10 + f));
      tree.write_bytes(program.files[f], png_bytes(read.back()));
    }
  }

  if (input.shows.empty()) {
    // No copy to the device: its injected failure would have been reported instead.
    harness::Program p(program_test::program(program.name), tree.workdir(),
                       {{"CPU_RUNTIME_FAIL", "cudaMemcpy:1"}});
    const harness::RunResult r = p.wait_exit();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(program.name) + ": cannot read the image '../../" + file + "' (" +
                         input.refusal + ")\n");
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    return;
  }
  harness::Program p(program_test::program(program.name), tree.workdir());
  for (const Window& w : program.windows) {
    EXPECT_TRUE(p.shows(w.title, as_shown(w.view(read)), w.tolerance)) << w.title;
  }
  program_test::expect_key_ends_cleanly(p, program.windows.back().title, program.end_key);
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, ImageInput,
                         ::testing::ValuesIn(every_input_of_every_program()));

TEST(ImagePrograms, WithoutADisplayTheySaySoInsteadOfAborting) {
  for (const ImageProgram& program : image_programs()) {
    for (const char* display : {"", ":4097"}) {
      SCOPED_TRACE(std::string(program.name) + " with DISPLAY=" + display);
      harness::ScratchTree tree;
      for (const std::string& f : program.files) {
        tree.write_bytes(f, png_bytes(random_image(40, 30, 1)));
      }
      const harness::RunResult r =
          harness::run(program_test::program(program.name), tree.workdir(), {{"DISPLAY", display}});
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string(program.name) +
                           ": cannot open its windows: no X display is available (DISPLAY is " +
                           (*display ? display : "not set") + ")\n");
      EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    }
  }
}

}  // namespace
