// What the image programs share besides the GPU conventions: a display to open windows on,
// input images read in colour, and element counts that fit the kernels' 32-bit `N`.
#pragma once

#include <cstddef>
#include <opencv2/core.hpp>

// Ends the process with one line on standard error and status 1 when windows cannot be opened,
// instead of letting the window system abort it.
void require_display();

// Copies `path` with its terminator into the program's path buffer.
void copy_path(char (&buffer)[500], const char* path);

// The image at `path` read in colour (three 8-bit channels, rows back to back). A file that is
// missing or cannot be decoded, anything there that is not a regular file, a JPEG or PNG that is
// cut short and a header that claims too large a size each end the process with one line naming
// the path and status 1.
cv::Mat read_colour_image(const char* path);

// The image's pixel count as the kernels' signed 32-bit `N`. An image with more pixels than that
// ends the process with one line naming `path` and status 1.
int pixel_count(const cv::Mat& image, const char* path);

// Bytes of `n` records of `record_size` bytes each, computed without overflow.
inline size_t byte_count(int n, size_t record_size) { return static_cast<size_t>(n) * record_size; }
