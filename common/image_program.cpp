#include "image_program.h"

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>

namespace {

[[noreturn]] void fail(const char* format, const char* detail) {
  std::fprintf(stderr, "%s: ", program_invocation_short_name);
  std::fprintf(stderr, format, detail);
  std::fputc('\n', stderr);
  std::exit(EXIT_FAILURE);
}

// The file's bytes, as far as they can be read (the decoder has the last word on the rest).
std::string file_contents(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  // The insertion turns a read error (of the disk, say) into a stream state, not an exception.
  if (file) contents << file.rdbuf();
  return contents.str();
}

// The unsigned big-endian number in `bytes` bytes of `data` from `at`.
uint32_t big_endian(const std::string& data, size_t at, size_t bytes) {
  uint32_t value = 0;
  for (size_t k = 0; k < bytes; ++k) value = value << 8 | static_cast<unsigned char>(data[at + k]);
  return value;
}

// Markers with no length after them: restarts RST0-7, SOI, EOI and TEM.
bool stands_alone(unsigned char marker) {
  return (marker >= 0xD0 && marker <= 0xD9) || marker == 0x01;
}

// Whether `data` is a JPEG whose data stops before its end-of-image marker: libjpeg would decode
// it as far as the data goes, grey out the rest and warn on standard error. The markers are
// walked as the decoder reads them: a segment is skipped by its length, and the entropy-coded
// data after a start of scan runs up to the next marker, in which FF 00 stands for an FF byte
// and restart markers may stand. Whatever follows the end-of-image marker (a thumbnail,
// metadata) is never read.
bool jpeg_cut_short(const std::string& data) {
  if (data.compare(0, 3, "\xFF\xD8\xFF") != 0) return false;
  size_t at = 2;
  for (;;) {
    // The decoder skips anything before a marker's FF and any FF fill bytes within it.
    at = data.find('\xFF', at);
    while (at < data.size() && data[at] == '\xFF') ++at;
    if (at >= data.size()) return true;
    const unsigned char marker = static_cast<unsigned char>(data[at++]);
    if (marker == 0xD9) return false;
    if (marker == 0x00 || stands_alone(marker)) continue;
    if (data.size() - at < 2) return true;
    const uint32_t length = big_endian(data, at, 2);  // its own two bytes included
    if (length < 2) return false;                     // the decoder refuses it as malformed
    if (data.size() - at < length) return true;
    at += length;
  }
}

// Whether `data` is a PNG that ends before its IEND chunk does: libpng would fail with a read
// error that it prints itself. Each chunk is its length, type, data and checksum.
bool png_cut_short(const std::string& data) {
  if (data.compare(0, 8, "\x89PNG\r\n\x1A\n", 8) != 0) return false;
  size_t at = 8;
  for (;;) {
    if (data.size() - at < 8) return true;
    const size_t chunk = size_t{12} + big_endian(data, at, 4);
    if (data.size() - at < chunk) return true;
    if (data.compare(at + 4, 4, "IEND") == 0) return false;
    at += chunk;
  }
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
  // Reading a FIFO waits for a writer and a device may never end: only a regular file, reached
  // directly or through symbolic links, is read. A path that leads nowhere is missing.
  struct stat status;
  if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
    fail("cannot read the image '%s' (not a regular file)", path);
  }
  const std::string contents = file_contents(path);
  if (jpeg_cut_short(contents))
    fail("cannot read the image '%s' (its JPEG data is cut short)", path);
  if (png_cut_short(contents)) fail("cannot read the image '%s' (its PNG data is cut short)", path);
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
