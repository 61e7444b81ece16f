#include "image_program.h"

#include <xcb/xcb.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

namespace {

[[noreturn]] void fail(const char* format, const char* detail) {
  std::fprintf(stderr, "%s: ", program_invocation_short_name);
  std::fprintf(stderr, format, detail);
  std::fputc('\n', stderr);
  std::exit(EXIT_FAILURE);
}

// Whether `path` holds a JPEG whose data stops before its end-of-image marker: libjpeg would
// decode it as far as the data goes, grey out the rest and warn on standard error. Scan data
// escapes every 0xFF byte, so after the last start of scan only that marker holds FF D9.
bool jpeg_cut_short(const char* path) {
  std::ifstream file(path, std::ios::binary);
  char start[3];
  if (!file.read(start, sizeof start) || std::memcmp(start, "\xFF\xD8\xFF", sizeof start) != 0) {
    return false;
  }
  const std::string rest{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const size_t scan = rest.rfind("\xFF\xDA", std::string::npos, 2);
  return scan == std::string::npos || rest.find("\xFF\xD9", scan, 2) == std::string::npos;
}

}  // namespace

void require_display() {
  // Another Qt platform (offscreen, say) needs no X server.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0) return;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool usable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  if (!usable) {
    const char* display = std::getenv("DISPLAY");
    fail("cannot open its windows: no X display is available (DISPLAY is %s)",
         display != nullptr && *display != '\0' ? display : "not set");
  }
}

void copy_path(char (&buffer)[500], const char* path) {
  if (std::snprintf(buffer, sizeof buffer, "%s", path) >= static_cast<int>(sizeof buffer)) {
    fail("the path '%s' does not fit the path buffer", path);
  }
}

cv::Mat read_colour_image(const char* path) {
  // The library's own warning about an unreadable file would be a second, vaguer line.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  if (jpeg_cut_short(path)) fail("cannot read the image '%s' (its JPEG data is cut short)", path);
  cv::Mat image;
  try {
    image = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    // The library throws for a header that claims more pixels than it will allocate.
    fail("cannot read the image '%s' (its header claims a size too large to decode)", path);
  }
  if (image.empty())
    fail("cannot read the image '%s' (missing, or not an image it can decode)", path);
  return image;
}

int pixel_count(const cv::Mat& image, const char* path) {
  const uint64_t pixels = static_cast<uint64_t>(image.rows) * static_cast<uint64_t>(image.cols);
  if (pixels > static_cast<uint64_t>(INT_MAX)) {
    fail("the image '%s' has more pixels than a 32-bit pixel count can hold", path);
  }
  return static_cast<int>(pixels);
}
