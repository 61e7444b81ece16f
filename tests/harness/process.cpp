/*
 * Starts a program with fork and execve and hands back its output and the way it ended. The
 * constructor prepares arguments, environment and pipes, forks, and learns through a third pipe
 * whether the exec worked; from then on a reader thread fills two buffers that out() and err()
 * copy under a mutex. Both wait() and the destructor end in reap(), which kills the group,
 * collects the leader and joins the reader. reap() sets status_, and once that is set the pid is
 * not signalled or waited for again.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harness {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string seconds(Duration d) {
  std::ostringstream s;
  s << d.count() / 1000.0 << " s";
  return s.str();
}

// The cut counts input bytes, before escaping: 4005 bytes give the first 4000 and " ... (5 more
// bytes)". Taking each byte as unsigned char keeps values from 0x80 up positive, so they index
// kHex correctly: byte 0xe9 becomes \xe9.
std::string quoted(const std::string& bytes) {
  constexpr size_t kShown = 4000;
  std::ostringstream s;
  s << '"';
  for (size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    const unsigned char c = bytes[i];
    if (c == '\n') {
      s << "\\n";
    } else if (c == '"' || c == '\\') {
      s << '\\' << c;
    } else if (c < 0x20 || c >= 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      s << "\\x" << kHex[c >> 4] << kHex[c & 15];
    } else {
      s << c;
    }
  }
  s << '"';
  if (bytes.size() > kShown) s << " ... (" << bytes.size() - kShown << " more bytes)";
  return s.str();
}

namespace {

// A name containing a slash is returned untouched, so a relative one reaches execve after the
// chdir and is resolved from the working directory.
std::string find_in_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  fail("cannot find " + program + " in PATH");
}

std::vector<std::string> environment_with(const Env& overrides) {
  Env all;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const size_t eq = text.find('=');
    // Splits at the first '=', so "A=b=c" is the name A with the value "b=c". The map holds one
    // value per name, which lets an override replace the inherited entry instead of adding a
    // second one.
    if (eq != std::string::npos) all[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) all[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : all) result.push_back(name + "=" + value);
  return result;
}

// Programs built for the target of a cross build run through its emulator (the system may not run
// them itself); host programs such as the shell run as they are.
const std::vector<std::string> kEmulator = {PROGRAM_EMULATOR};

// The ELF machine field of an executable, or 0 for anything else (a script, a missing file).
uint16_t elf_machine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[20] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  if (std::memcmp(header, "\x7f" "ELF", 4) != 0) return 0;
  // In the ELF header, byte 5 gives the byte order and bytes 18 and 19 the machine. The bytes 3e
  // 00 in a little-endian file and 00 3e in a big-endian one both give 0x3e.
  const bool little_endian = header[5] == 1;
  return little_endian ? header[18] | header[19] << 8 : header[18] << 8 | header[19];
}

bool needs_emulator(const std::string& path) {
  if (kEmulator.empty()) return false;
  // The test binary stands for the target: a program with the same machine field goes through the
  // emulator. Read once, since it cannot change during the run.
  static const uint16_t own_machine = elf_machine("/proc/self/exe");
  return own_machine != 0 && elf_machine(path) == own_machine;
}

// The pointers lead into the strings themselves, so the vector must outlive the result and stay
// unmodified. The closing null is the end mark execve needs.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe: " + std::string(strerror(errno)));
}

}  // namespace

bool poll_until(const std::function<bool()>& condition, Duration timeout, Duration interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Tested after the condition, so even a zero timeout checks the condition once, and a last
    // check follows the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

std::string RunResult::describe() const {
  std::ostringstream s;
  if (exited) {
    s << "exited with status " << exit_code;
  } else {
    s << "ended by signal " << term_signal << " (" << strsignal(term_signal) << ")";
  }
  if (timed_out) s << ", killed at its deadline";
  s << "\n  stdout: " << quoted(out) << "\n  stderr: " << quoted(err);
  return s.str();
}

// ---------------------------------------------------------------------------------------------
// Process

struct Process::Output {
  mutable std::mutex mutex;
  std::string out;
  std::string err;
  std::thread reader;
};

namespace {

// Reads both pipes until the writers are gone, so the child never blocks on a full pipe.
void drain(int out_fd, int err_fd, std::mutex& mutex, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may come alone, and the read
      // returning 0 is what closes the descriptor and lets the loop end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        sinks[i]->append(buffer, n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
      }
    }
  }
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& workdir, const Env& env)
    : output_(std::make_unique<Output>()) {
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::string path = find_in_path(program);
  const std::string dir = workdir.string();
  std::vector<std::string> argv_strings = {program};
  if (needs_emulator(path)) {
    argv_strings = kEmulator;
    // Must come before path is replaced by the emulator's: the child's arguments become the
    // emulator's words, the program's path, then args.
    argv_strings.push_back(path);
    path = find_in_path(kEmulator.front());
  }
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = environment_with(env);
  const std::vector<char*> argv = c_strings(argv_strings);
  const std::vector<char*> envp = c_strings(env_strings);
  int out[2], err[2], exec_error[2];
  make_pipe(out);
  make_pipe(err);
  make_pipe(exec_error);
  const pid_t parent = getpid();

  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);  // its own group, so the whole tree can be ended at once
    // Nothing may outlive a crashed test binary (tests start programs from the main thread).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after the prctl call. If it died earlier,
    // the child already has another parent, and it leaves here.
    if (getppid() != parent) _exit(127);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 copies do not inherit close-on-exec, so 0, 1 and 2 survive execve while the original
    // pipe ends close.
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask pass through execve, so both are reset; otherwise the
    // program could miss the SIGTERM meant to end it.
    for (int s = 1; s < NSIG; ++s) sigaction(s, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir.c_str()) == 0) execve(path.c_str(), argv.data(), envp.data());
    const int error = errno;
    (void)!write(exec_error[1], &error, sizeof error);
    _exit(127);
  }
  const int fork_error = errno;
  // The parent must drop its write ends, or neither the read below nor the reader thread would
  // ever see end of file.
  for (int fd : {out[1], err[1], exec_error[1]}) close(fd);
  if (pid_ < 0) {
    for (int fd : {out[0], err[0], exec_error[0]}) close(fd);
    fail("fork: " + std::string(strerror(fork_error)));
  }
  setpgid(pid_, pid_);  // also here, so the group exists before this returns
  int exec_errno = 0;
  // Blocks until the child execs, which closes the pipe and yields 0 bytes, or sends the errno of
  // a failed chdir or execve.
  const bool exec_failed = read(exec_error[0], &exec_errno, sizeof exec_errno) > 0;
  close(exec_error[0]);
  output_->reader = std::thread(drain, out[0], err[0], std::ref(output_->mutex),
                                std::ref(output_->out), std::ref(output_->err));
  if (exec_failed) {
    // A throwing constructor does not run ~Process, so the child is collected and the reader
    // joined here; destroying a joinable std::thread would terminate the test binary.
    reap(SIGKILL);
    fail("cannot start " + path + " in " + dir + ": " + strerror(exec_errno));
  }
}

Process::~Process() {
  if (status_) return;
  kill(-pid_, SIGTERM);
  // Waits up to 5 s for the leader alone; group members that outlast it get the SIGKILL below.
  poll_until([this] { return !running(); }, Duration(5000));
  reap(SIGKILL);
}

bool Process::running() {
  if (status_) return false;
  siginfo_t info = {};
  // WNOWAIT leaves the zombie in place: it keeps the group id ours until reap().
  return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Ends what is left of the group, then collects the leader. The leader goes last so that its
// group id cannot be handed to an unrelated process in between.
void Process::reap(int signal_for_group) {
  if (status_) return;
  kill(-pid_, signal_for_group);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  // drain returns when the pipes' write ends are all closed, hence the kill first. After the join
  // the buffers are complete and no longer change.
  output_->reader.join();
}

RunResult Process::wait(Duration timeout) {
  RunResult result;
  result.timed_out = !poll_until([this] { return !running(); }, timeout, Duration(5));
  // Runs after a normal exit too, ending background children left in the group. It also fills
  // status_, which the lines below dereference.
  reap(SIGKILL);
  result.out = out();
  result.err = err();
  result.exited = WIFEXITED(*status_);
  if (result.exited) result.exit_code = WEXITSTATUS(*status_);
  if (WIFSIGNALED(*status_)) result.term_signal = WTERMSIG(*status_);
  return result;
}

std::string Process::out() const {
  std::lock_guard<std::mutex> lock(output_->mutex);
  return output_->out;
}

std::string Process::err() const {
  std::lock_guard<std::mutex> lock(output_->mutex);
  return output_->err;
}

RunResult run(const std::string& program, const fs::path& workdir, const Env& env,
              Duration timeout) {
  return Process(program, {}, workdir, env).wait(timeout);
}

}  // namespace harness
