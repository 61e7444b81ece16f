// Drives small OpenCV GUI programs the way a person would: on a private Xvfb display, looking at
// their windows' pixels, pressing keys and moving trackbars, and reading what they print.
//
// Checks return testing::AssertionResult. A step that cannot go on (a window that never shows
// up, a program that cannot start) throws std::runtime_error saying what was there instead:
// the windows that did exist and what the program had written to stderr.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace harness {

// An X window id (Xlib's Window), kept as a plain integer so tests need no X headers.
using WindowId = unsigned long;

class XConnection;  // an open Xlib connection; defined in harness.cpp

// A private Xvfb server (24-bit, -noreset) on a display number it picks itself, with every
// top-level window redirected off-screen so windows can be captured even when they overlap.
class VirtualDisplay {
 public:
  VirtualDisplay();   // returns once the server accepts connections
  ~VirtualDisplay();  // stops the server by its process id
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // One display per test binary, started on first use.
  static VirtualDisplay& shared();

  const std::string& name() const { return name_; }  // e.g. ":3"
  // DISPLAY, and XDG_RUNTIME_DIR pointing at a private 0700 folder (Qt warns without one).
  Env program_env() const;

 private:
  std::unique_ptr<Process> server_;
  std::string name_;
  fs::path runtime_dir_;
  std::unique_ptr<XConnection> compositor_;  // holds the redirection for the server's lifetime
};

// A temporary folder laid out as root/ with the working directory root/run/here/, so that a
// program's "../../NAME" is root/NAME. Removed with everything in it on destruction.
class ScratchTree {
 public:
  ScratchTree();
  ~ScratchTree();
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& workdir() const { return workdir_; }
  // Writes root/NAME in the format its extension names: .png and .bmp losslessly, .jpg at
  // quality 100. Compare with what cv::imread reads back from the returned path.
  fs::path write_image(const std::string& name, const cv::Mat& image) const;
  fs::path write_bytes(const std::string& name, const std::string& bytes) const;

 private:
  fs::path root_;
  fs::path workdir_;
};

// Where `needle` appears in `haystack` pixel for pixel (top-left corner of the first match).
// A one-channel needle in a BGR haystack is looked for as grey, B = G = R.
std::optional<cv::Point> find_exactly(const cv::Mat& haystack, const cv::Mat& needle);
// The same, allowing each channel to differ by up to `tolerance`.
std::optional<cv::Point> find_within(const cv::Mat& haystack, const cv::Mat& needle, int tolerance);

// A GUI program running on the shared virtual display. Windows are looked up by their exact
// title among this program's own top-level windows.
class Program {
 public:
  // `env` goes on top of the display's variables.
  Program(const std::string& program, const fs::path& workdir, const Env& env = {});
  ~Program();  // ends the program's group (SIGTERM, then SIGKILL) if it is still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  std::string out() const { return process_.out(); }
  std::string err() const { return process_.err(); }
  // Titles of this program's windows that are on screen now.
  std::vector<std::string> window_titles();

  // Waits until the window is viewable and its size has stopped changing; throws if it isn't.
  WindowId wait_window(const std::string& title, Duration timeout = kTimeout);
  // The window's current pixels, CV_8UC3 BGR, toolbar and status bar included.
  cv::Mat capture(const std::string& title);
  // Whether the window shows `image` (within `tolerance` per channel) before `timeout`; the
  // failure message tells what was on screen instead and saves the last capture.
  testing::AssertionResult shows(const std::string& title, const cv::Mat& image, int tolerance = 0,
                                 Duration timeout = kTimeout);

  // Focuses the window and types one key, named as X keysyms are ("Escape", "a", "space").
  // Once a trackbar has the focus (after set_trackbar), the keys it uses itself (arrows, Home,
  // End, Page Up/Down) move it instead of reaching the program.
  void send_key(const std::string& title, const std::string& keysym);
  // Types the key again every second or so until `done()` holds, e.g. until the program ended.
  testing::AssertionResult send_key_until(const std::string& title, const std::string& keysym,
                                          const std::function<bool()>& done,
                                          Duration timeout = kTimeout);
  // Moves the window's (bottom-most) trackbar to `position`: clicks its handle, presses Home,
  // then Right `position` times; past the maximum it stays at the maximum. Call it once the
  // window has its final layout (after shows(), say). Returns once the keys are sent: use
  // shows() to see the program's answer.
  void set_trackbar(const std::string& title, int position);

  // Waits for the program to end (killing it past `timeout`) and returns what it printed.
  RunResult wait_exit(Duration timeout = kTimeout);

 private:
  std::optional<WindowId> find_window(const std::string& title);
  bool focus(WindowId id);  // raises the window and gives it the keyboard focus
  void type(const std::string& keysym);
  std::string context();  // windows and stderr so far, for failure messages

  VirtualDisplay& display_;
  std::unique_ptr<XConnection> x_;
  Process process_;
};

}  // namespace harness
