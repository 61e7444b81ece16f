// Runs programs as a person does from a shell, and reads what they print: the exact bytes of
// standard output and standard error and how they ended. The harness of windowed programs
// (harness.h) builds on it; this part needs neither OpenCV nor X.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harness {

namespace fs = std::filesystem;
using Duration = std::chrono::milliseconds;
// Variables set (or replaced) on top of the test's own environment.
using Env = std::map<std::string, std::string>;

// Generous: the machines running the tests are shared and can be slow.
constexpr Duration kTimeout{20000};

// Checks `condition` every `interval` until it holds or `timeout` has passed; returns whether it
// held.
bool poll_until(const std::function<bool()>& condition, Duration timeout = kTimeout,
                Duration interval = Duration(20));

// How a program ended, with everything it wrote.
struct RunResult {
  std::string out;
  std::string err;
  bool exited = false;  // ended by itself through exit(); exit_code is then valid
  int exit_code = -1;
  int term_signal = 0;     // the signal that ended it, or 0
  bool timed_out = false;  // it was still running at the deadline and was killed

  // A one-paragraph account for failure messages: status, stdout and stderr.
  std::string describe() const;
};

// A program started with fork/exec (no shell) in its own process group, stdin from /dev/null,
// its stdout and stderr collected by a background thread. The group is ended on destruction.
class Process {
 public:
  // `program` is a path, or a bare name looked up in PATH.
  Process(const std::string& program, const std::vector<std::string>& args, const fs::path& workdir,
          const Env& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the program to end; past `timeout` kills its group and says so in the result.
  RunResult wait(Duration timeout);
  // What the program has written so far.
  std::string out() const;
  std::string err() const;

 private:
  struct Output;
  void reap(int signal_for_group);

  pid_t pid_ = -1;
  std::optional<int> status_;  // waitpid status once reaped
  std::unique_ptr<Output> output_;
};

// Runs a program without windows to its end: exact stdout/stderr bytes and how it ended.
RunResult run(const std::string& program, const fs::path& workdir, const Env& env = {},
              Duration timeout = kTimeout);

// For failure messages: a byte string as a C-like literal, cut short so a chatty program can't
// drown the message, and a duration in seconds.
std::string quoted(const std::string& bytes);
std::string seconds(Duration d);
// A step that cannot go on: throws std::runtime_error with the message.
[[noreturn]] void fail(const std::string& message);

}  // namespace harness
