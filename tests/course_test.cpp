// Course programs that use Thrust and cuRAND's device API, run as a student runs them: their
// exact output and status.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "process.h"
#include "program_output.h"

namespace {

// Gives the label, a colon, then each value after a single space, and a newline; an empty list
// leaves just the label and colon.
std::string line(const std::string& label, const std::vector<int>& values) {
  std::string text = label + ":";
  for (int v : values) text += " " + std::to_string(v);
  return text + "\n";
}

TEST(Course, ThrustVectorsWithAKernelOfItsOwn) {
  const int n = 10;
  std::vector<int> input(n);
  // As 7 and 10 share no factor, this yields each of -5 to 4 once, shuffled: -5, 2, -1, -4, 3 and
  // so on.
  for (int i = 0; i < n; ++i) input[i] = i * 7 % n - 5;
  std::vector<int> squares(n);
  std::transform(input.begin(), input.end(), squares.begin(), [](int x) { return x * x; });
  std::sort(squares.begin(), squares.end());
  std::vector<int> running(n);
  // Sorted squares 0 1 1 4 4 9 9 16 16 25 give running sums ending in 85, the total.
  std::partial_sum(squares.begin(), squares.end(), running.begin());

  const harness::RunResult r = harness::run(program_test::program("course_thrust_vectors"), ".");
  EXPECT_EQ(r.out, line("input", input) + "sum of squares: " +
                       std::to_string(std::accumulate(squares.begin(), squares.end(), 0)) + "\n" +
                       line("running sums of the sorted squares", running));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
}

TEST(Course, MonteCarloPiFromFourMillionThreads) {
  const harness::RunResult r = harness::run(program_test::program("course_monte_carlo_pi"), ".");
  // The count the program found, and the line it prints of it.
  unsigned long long inside = 0;
  // The suppressed %*f is not counted, so a result of 1 means the count itself was read.
  ASSERT_EQ(std::sscanf(r.out.c_str(), "pi is about %*f (%llu of", &inside), 1) << r.out;
  const double estimate = 4.0 * inside / 4194304;
  char line[96];
  std::snprintf(line, sizeof line, "pi is about %.6f (%llu of 4194304 points inside)\n", estimate,
                inside);
  // Comparing the whole output also checks what the scan skipped: the printed estimate and the
  // total.
  EXPECT_EQ(r.out, line);
  // The standard error at this many random points is about 0.0008, so 0.01 leaves ample room.
  EXPECT_NEAR(estimate, M_PI, 0.01);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
}

}  // namespace
