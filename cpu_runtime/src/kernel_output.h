// What kernel code prints (printf, its checked form under _FORTIFY_SOURCE, and the puts and
// putchar that the compiler makes of some printf calls): a checked launch runs the kernel
// several times, and only the program's run is to print.
#pragma once

namespace cpu_runtime::detail {

// While one lives, kernel code prints nothing, on any thread; host code prints as ever.
class QuietKernelOutput {
 public:
  QuietKernelOutput();
  ~QuietKernelOutput();
  QuietKernelOutput(const QuietKernelOutput&) = delete;
  QuietKernelOutput& operator=(const QuietKernelOutput&) = delete;
};

}  // namespace cpu_runtime::detail
