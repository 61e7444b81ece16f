#include "harness.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

// Xlib defines macros such as None, Status and Bool: keep it after every other header.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/keysym.h>

namespace harness {
namespace {

// Big enough that windows with a toolbar around a large image fit and can be clicked anywhere.
constexpr int kScreenWidth = 3840;
constexpr int kScreenHeight = 2160;

std::string quoted_list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (const std::string& item : items) s += (s.size() > 1 ? ", " : "") + quoted(item);
  return s + "]";
}

fs::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(pattern.data()))
    fail("cannot create a temporary folder: " + std::string(strerror(errno)));
  return pattern;  // mkdtemp makes it 0700
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// X

class XConnection {
 public:
  explicit XConnection(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (!display_) fail("cannot connect to X display " + name);
    // Windows vanish whenever a program ends; every call's result is checked instead of
    // letting Xlib's default handler exit the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XConnection() { XCloseDisplay(display_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const { return display_; }

 private:
  Display* display_;
};

namespace {

struct TopLevel {
  Window id;
  std::string title;
};

std::string window_title(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 4096, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &remaining,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  } else if (char* name = nullptr; XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

long window_pid(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &remaining, &data) == Success &&
      data) {
    if (count == 1 && format == 32) pid = *reinterpret_cast<long*>(data);  // Xlib hands out longs
    XFree(data);
  }
  return pid;
}

// The viewable top-level windows of one process. With no window manager they are the root's
// children, and Qt labels each with _NET_WM_PID.
std::vector<TopLevel> windows_of(Display* d, pid_t pid) {
  Window root, parent;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<TopLevel> result;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return result;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
        window_pid(d, children[i]) == pid) {
      result.push_back({children[i], window_title(d, children[i])});
    }
  }
  if (children) XFree(children);
  return result;
}

std::optional<cv::Size> window_size(Display* d, Window w) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  return cv::Size(attributes.width, attributes.height);
}

// The window's own pixels (redirection keeps them even where other windows cover it), or an
// empty image if the window is gone.
cv::Mat capture_window(Display* d, Window w) {
  const std::optional<cv::Size> size = window_size(d, w);
  if (!size) return {};
  XImage* image = XGetImage(d, w, 0, 0, size->width, size->height, AllPlanes, ZPixmap);
  if (!image) return {};
  // Xvfb at depth 24 keeps 8-bit BGRX in memory: the bytes a program showed, unchanged.
  const bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                    image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                    image->blue_mask == 0xff;
  cv::Mat bgr;
  if (bgrx) {
    cv::cvtColor(cv::Mat(image->height, image->width, CV_8UC4, image->data, image->bytes_per_line),
                 bgr, cv::COLOR_BGRA2BGR);
  }
  XDestroyImage(image);
  if (!bgrx) fail("unexpected pixel layout on the virtual display");
  return bgr;
}

// Holds a key or mouse button down for its lifetime, so nothing stays pressed if a step throws.
class Press {
 public:
  Press(Display* d, unsigned code, bool button) : d_(d), code_(code), button_(button) {
    send(True);
  }
  ~Press() { send(False); }
  Press(const Press&) = delete;
  Press& operator=(const Press&) = delete;

 private:
  void send(Bool down) {
    if (button_) {
      XTestFakeButtonEvent(d_, code_, down, CurrentTime);
    } else {
      XTestFakeKeyEvent(d_, code_, down, CurrentTime);
    }
    XSync(d_, False);
  }

  Display* d_;
  unsigned code_;
  bool button_;
};

void move_pointer(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
}

// Clicks at a point in root coordinates, then moves the pointer off every window so no hover
// highlight or pointer-position display is left in later captures.
void click(Display* d, cv::Point at) {
  move_pointer(d, at.x, at.y);
  { Press button(d, Button1, true); }
  move_pointer(d, kScreenWidth - 1, kScreenHeight - 1);
}

// Where a Qt trackbar sits in a window capture: OpenCV puts each trackbar in a row below the
// image, a label on the left and a slider stretching to the window's right edge. The groove is
// a band of rows that are not background from near that edge over a good part of the width;
// the handle sticks out above the groove.
struct Slider {
  int groove_left;
  int groove_y;                     // a row through the groove's middle
  std::optional<cv::Range> handle;  // columns of the handle, when it could be told apart

  cv::Point grip() const {
    return {handle ? (handle->start + handle->end) / 2 : groove_left + 2, groove_y};
  }
  bool at_start() const { return handle && handle->start - groove_left <= handle->size() / 2; }
};

std::optional<Slider> find_slider(const cv::Mat& window) {
  constexpr int kEdgeSlack = 5;  // rounded groove ends
  if (window.cols < 4 * kEdgeSlack) return std::nullopt;
  const cv::Vec3b background = window.at<cv::Vec3b>(window.rows - 1, window.cols - 1);
  const auto is_background = [&](int y, int x) { return window.at<cv::Vec3b>(y, x) == background; };
  const auto run_start = [&](int y, int x) {
    while (x > 0 && !is_background(y, x - 1)) --x;
    return x;
  };
  const int right = window.cols - kEdgeSlack;
  const auto in_groove = [&](int y) {
    return !is_background(y, right) && right - run_start(y, right) >= window.cols / 3;
  };
  // The lowest band, so the image above (possibly as wide as the window) is never mistaken.
  int bottom = window.rows - 1;
  while (bottom >= 0 && !in_groove(bottom)) --bottom;
  int top = bottom;
  while (top > 0 && in_groove(top - 1)) --top;
  const int height = bottom - top + 1;
  if (bottom < 0 || top < 1 || height < 4 || height > 40) return std::nullopt;

  Slider slider{0, (top + bottom) / 2, std::nullopt};
  slider.groove_left = run_start(slider.groove_y, right);
  int x = slider.groove_left;
  while (x < window.cols && is_background(top - 1, x)) ++x;
  const int handle_start = x;
  while (x < window.cols && !is_background(top - 1, x)) ++x;
  if (handle_start < window.cols) slider.handle = cv::Range(handle_start, x);
  return slider;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VirtualDisplay

VirtualDisplay::VirtualDisplay() {
  // -displayfd 1: Xvfb picks a free display number itself and prints it on stdout once it
  // accepts connections.
  const std::string screen =
      std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
  server_ =
      std::make_unique<Process>("Xvfb",
                                std::vector<std::string>{"-displayfd", "1", "-screen", "0", screen,
                                                         "-noreset", "-nolisten", "tcp"},
                                "/", Env{});
  const bool announced = poll_until(
      [this] { return server_->out().find('\n') != std::string::npos || !server_->running(); });
  const std::string out = server_->out();
  if (!announced || out.find('\n') == std::string::npos) {
    fail("Xvfb did not start within " + seconds(kTimeout) +
         "; its stderr: " + quoted(server_->err()));
  }
  name_ = ":" + out.substr(0, out.find('\n'));
  compositor_ = std::make_unique<XConnection>(name_);
  Display* d = compositor_->get();
  int event_base, error_base;
  if (!XCompositeQueryExtension(d, &event_base, &error_base)) {
    fail("Xvfb on " + name_ + " has no Composite extension");
  }
  XCompositeRedirectSubwindows(d, DefaultRootWindow(d), CompositeRedirectAutomatic);
  // Xvfb starts with the pointer mid-screen, where a large window would get hover effects.
  move_pointer(d, kScreenWidth - 1, kScreenHeight - 1);
  runtime_dir_ = make_temp_dir("harness-xdg-");
}

VirtualDisplay::~VirtualDisplay() {
  compositor_.reset();
  server_.reset();
  std::error_code ignored;
  fs::remove_all(runtime_dir_, ignored);
}

VirtualDisplay& VirtualDisplay::shared() {
  static VirtualDisplay display;
  return display;
}

Env VirtualDisplay::program_env() const {
  return {{"DISPLAY", name_}, {"XDG_RUNTIME_DIR", runtime_dir_.string()}};
}

// ---------------------------------------------------------------------------------------------
// ScratchTree

ScratchTree::ScratchTree()
    : root_(make_temp_dir("harness-tree-")), workdir_(root_ / "run" / "here") {
  fs::create_directories(workdir_);
}

ScratchTree::~ScratchTree() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path ScratchTree::write_image(const std::string& name, const cv::Mat& image) const {
  const fs::path path = root_ / name;
  fs::create_directories(path.parent_path());
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<int> params;
  if (extension == ".jpg" || extension == ".jpeg") params = {cv::IMWRITE_JPEG_QUALITY, 100};
  if (!cv::imwrite(path.string(), image, params)) fail("cannot write image " + path.string());
  return path;
}

fs::path ScratchTree::write_bytes(const std::string& name, const std::string& bytes) const {
  const fs::path path = root_ / name;
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file << bytes;
  if (!file.flush()) fail("cannot write " + path.string());
  return path;
}

// ---------------------------------------------------------------------------------------------
// Image search

std::optional<cv::Point> find_within(const cv::Mat& haystack, const cv::Mat& needle,
                                     int tolerance) {
  if (needle.type() == CV_8UC1 && haystack.type() == CV_8UC3) {
    cv::Mat grey;  // as a window shows a one-channel image
    cv::cvtColor(needle, grey, cv::COLOR_GRAY2BGR);
    return find_within(haystack, grey, tolerance);
  }
  if (haystack.type() != needle.type() || haystack.depth() != CV_8U || needle.empty()) {
    throw std::invalid_argument("find_within needs two 8-bit images of one type");
  }
  const size_t row_bytes = needle.cols * needle.elemSize();
  const auto rows_match = [&](const uchar* a, const uchar* b) {
    if (tolerance == 0) return std::memcmp(a, b, row_bytes) == 0;
    for (size_t i = 0; i < row_bytes; ++i) {
      if (std::abs(a[i] - b[i]) > tolerance) return false;
    }
    return true;
  };
  for (int y = 0; y + needle.rows <= haystack.rows; ++y) {
    for (int x = 0; x + needle.cols <= haystack.cols; ++x) {
      int r = 0;
      while (r < needle.rows &&
             rows_match(haystack.ptr(y + r) + x * needle.elemSize(), needle.ptr(r))) {
        ++r;
      }
      if (r == needle.rows) return cv::Point(x, y);
    }
  }
  return std::nullopt;
}

std::optional<cv::Point> find_exactly(const cv::Mat& haystack, const cv::Mat& needle) {
  return find_within(haystack, needle, 0);
}

// ---------------------------------------------------------------------------------------------
// Program

namespace {

Env merged(Env base, const Env& overrides) {
  for (const auto& [name, value] : overrides) base[name] = value;
  return base;
}

// Keeps a capture for whoever reads a failure message; returns where it went.
std::string save(const cv::Mat& capture, pid_t pid) {
  static int count = 0;
  const fs::path path = fs::path(testing::TempDir()) / ("harness-capture-" + std::to_string(pid) +
                                                        "-" + std::to_string(++count) + ".png");
  cv::imwrite(path.string(), capture);
  return path.string();
}

}  // namespace

Program::Program(const std::string& program, const fs::path& workdir, const Env& env)
    : display_(VirtualDisplay::shared()),
      x_(std::make_unique<XConnection>(display_.name())),
      process_(program, {}, workdir, merged(display_.program_env(), env)) {}

Program::~Program() = default;

std::vector<std::string> Program::window_titles() {
  std::vector<std::string> titles;
  for (const TopLevel& w : windows_of(x_->get(), pid())) titles.push_back(w.title);
  return titles;
}

std::optional<WindowId> Program::find_window(const std::string& title) {
  for (const TopLevel& w : windows_of(x_->get(), pid())) {
    if (w.title == title) return w.id;
  }
  return std::nullopt;
}

std::string Program::context() {
  std::string s = "\n  windows of this program: " + quoted_list(window_titles());
  if (running()) return s + "\n  it is running; its stderr so far: " + quoted(err());
  return s + "\n  it has " + process_.wait(Duration::zero()).describe();
}

WindowId Program::wait_window(const std::string& title, Duration timeout) {
  // Settled: the same size on this many polls in a row (autosized windows grow once they
  // get their first image).
  constexpr int kSteadyPolls = 3;
  std::optional<WindowId> found;
  std::optional<cv::Size> last;
  int steady = 0;
  const bool settled = poll_until(
      [&] {
        found = find_window(title);
        const std::optional<cv::Size> size = found ? window_size(x_->get(), *found) : std::nullopt;
        steady = size && size == last ? steady + 1 : 0;
        last = size;
        return steady >= kSteadyPolls || !running();
      },
      timeout, Duration(50));
  if (!settled || steady < kSteadyPolls) {
    fail("window " + quoted(title) + (found ? " kept changing size" : " did not appear") +
         (settled ? " before the program ended" : " within " + seconds(timeout)) + context());
  }
  return *found;
}

cv::Mat Program::capture(const std::string& title) {
  const cv::Mat image = capture_window(x_->get(), wait_window(title));
  if (image.empty()) fail("window " + quoted(title) + " vanished before its capture" + context());
  return image;
}

testing::AssertionResult Program::shows(const std::string& title, const cv::Mat& image,
                                        int tolerance, Duration timeout) {
  cv::Mat last;
  std::optional<cv::Point> at;
  poll_until(
      [&] {
        const std::optional<WindowId> id = find_window(title);
        if (id) last = capture_window(x_->get(), *id);
        at = last.empty() ? std::nullopt : find_within(last, image, tolerance);
        return at || !running();
      },
      timeout, Duration(50));
  if (at) {
    return testing::AssertionSuccess() << "window " << quoted(title) << " shows the image at ("
                                       << at->x << ", " << at->y << ")";
  }
  std::ostringstream what;
  what << "window " << quoted(title) << " did not show the " << image.cols << "x" << image.rows
       << " image";
  if (tolerance > 0) what << " (tolerance " << tolerance << ")";
  what << " within " << seconds(timeout);
  if (last.empty()) {
    what << "; it was never captured";
  } else {
    what << "; last capture (" << last.cols << "x" << last.rows << ") saved as "
         << save(last, pid());
  }
  return testing::AssertionFailure() << what.str() << context();
}

bool Program::focus(WindowId id) {
  Display* d = x_->get();
  XRaiseWindow(d, id);  // clicks land on the topmost window
  XSetInputFocus(d, id, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  Window focused;
  int revert;
  XGetInputFocus(d, &focused, &revert);
  return focused == id;
}

void Program::type(const std::string& keysym) {
  Display* d = x_->get();
  const KeySym sym = XStringToKeysym(keysym.c_str());
  if (sym == NoSymbol) fail("unknown keysym " + quoted(keysym));
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) fail("no key of the virtual keyboard types " + quoted(keysym));
  // Capitals and most punctuation sit on a key's second level.
  std::optional<Press> shift;
  if (XkbKeycodeToKeysym(d, code, 0, 0) != sym)
    shift.emplace(d, XKeysymToKeycode(d, XK_Shift_L), false);
  Press key(d, code, false);
}

void Program::send_key(const std::string& title, const std::string& keysym) {
  if (!focus(wait_window(title))) fail("cannot focus window " + quoted(title) + context());
  type(keysym);
}

testing::AssertionResult Program::send_key_until(const std::string& title,
                                                 const std::string& keysym,
                                                 const std::function<bool()>& done,
                                                 Duration timeout) {
  constexpr Duration kPatience(1000);  // before typing the key again
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int presses = 0;
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left <= Duration::zero()) {
      return testing::AssertionFailure()
             << "still not done after typing " << quoted(keysym) << " " << presses
             << " times into window " << quoted(title) << " for " << seconds(timeout) << context();
    }
    // The window may be gone already, for instance while the program is ending.
    if (const std::optional<WindowId> id = find_window(title); id && focus(*id)) {
      type(keysym);
      ++presses;
    }
    poll_until(done, std::min(kPatience, left));
  }
  return testing::AssertionSuccess()
         << "done after typing " << quoted(keysym) << " " << presses << " times";
}

void Program::set_trackbar(const std::string& title, int position) {
  if (position < 0) fail("trackbar positions start at 0, not " + std::to_string(position));
  const WindowId id = wait_window(title);
  if (!focus(id)) fail("cannot focus window " + quoted(title) + context());
  Display* d = x_->get();
  const cv::Mat window = capture_window(d, id);
  const std::optional<Slider> slider = find_slider(window);
  if (!slider) {
    fail("no trackbar found in window " + quoted(title) + " (capture saved as " +
         save(window, pid()) + ")" + context());
  }
  int x, y;
  Window child;
  XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  const cv::Point grip = slider->grip() + cv::Point(x, y);
  if (!cv::Rect(0, 0, kScreenWidth, kScreenHeight).contains(grip)) {
    fail("the trackbar of window " + quoted(title) + " is off the screen" + context());
  }
  // Clicking the handle gives the slider the keyboard focus without changing its value.
  click(d, grip);
  type("Home");
  // Seeing the handle go to the start proves the slider has the focus, so the Right presses
  // below cannot reach the program's waitKey instead (when it started there, nothing shows).
  const bool at_start = poll_until([&] {
    const std::optional<Slider> now = find_slider(capture_window(d, id));
    return now && now->at_start();
  });
  if (!at_start) {
    fail("the trackbar of window " + quoted(title) + " did not go to 0 on Home" + context());
  }
  for (int i = 0; i < position; ++i) type("Right");
}

RunResult Program::wait_exit(Duration timeout) { return process_.wait(timeout); }

}  // namespace harness
