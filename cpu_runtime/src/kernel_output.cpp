// The runtime is linked into the program, so its definitions of these stand in for the C
// library's, for host code too: they print just as the C library's do, to stdout, unless kernel
// code calls them while its output is quiet. Code built with _FORTIFY_SOURCE calls the checked
// forms of printf instead, which keep the C library's checks of the format. This file is not
// fortified itself: the fortified headers would define printf and vprintf inline, calling the
// checked forms past these.
#undef _FORTIFY_SOURCE
#include "kernel_output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "fault.h"
#include "watchdog.h"

namespace cpu_runtime::detail {
namespace {

std::atomic<bool> quiet{false};

bool silenced() { return quiet.load(std::memory_order_relaxed) && in_kernel_code(); }

}  // namespace

QuietKernelOutput::QuietKernelOutput() { quiet.store(true); }
QuietKernelOutput::~QuietKernelOutput() { quiet.store(false); }

}  // namespace cpu_runtime::detail

using cpu_runtime::detail::InRuntime;
using cpu_runtime::detail::silenced;

extern "C" {

// The C library's checked vfprintf, which the checked forms print with.
int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args);

// Kernel code that prints holds the C library's locks: the watchdog leaves it be meanwhile.
int __vprintf_chk(int flag, const char* format, va_list args) {
  const InRuntime in_runtime;
  if (silenced()) return std::vsnprintf(nullptr, 0, format, args);
  return __vfprintf_chk(stdout, flag, format, args);
}

int __printf_chk(int flag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = __vprintf_chk(flag, format, args);
  va_end(args);
  return n;
}

int vprintf(const char* format, va_list args) {
  const InRuntime in_runtime;
  if (silenced()) return std::vsnprintf(nullptr, 0, format, args);
  return std::vfprintf(stdout, format, args);
}

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vprintf(format, args);
  va_end(args);
  return n;
}

int puts(const char* text) {
  const InRuntime in_runtime;
  if (silenced()) return 1;
  // One line, whole, among other threads' output.
  flockfile(stdout);
  const bool written = std::fputs(text, stdout) >= 0 && std::fputc('\n', stdout) != EOF;
  funlockfile(stdout);
  return written ? 1 : EOF;
}

int putchar(int c) {
  const InRuntime in_runtime;
  if (silenced()) return static_cast<unsigned char>(c);
  return std::fputc(c, stdout);
}

}  // extern "C"
