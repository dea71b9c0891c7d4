// SPDX-License-Identifier: MIT
// Runs a built binary as a child process: arguments, environment, captured output, signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace xtest {

using namespace std::chrono_literals;

// Every timeout below is a base value that patience() scales (support/patience.h).

struct ProcessOptions {
  // Variables to set (a value) or unset (nullopt) over the test's own environment.
  std::map<std::string, std::optional<std::string>> environment;
  std::vector<int> ignored_signals; // set to SIG_IGN before exec, as a shell does for `cmd &`
  // Prefix the command, e.g. {"valgrind", "--error-exitcode=99"}.
  std::vector<std::string> wrapper;
  // The child's stdout instead of the pipe the runner reads (out() then stays empty); -1 for
  // the pipe.
  int stdout_fd = -1;
};

struct ProcessResult {
  bool exited = false; // ended through exit(); exit_status is then valid
  int exit_status = -1;
  int term_signal = 0;    // the signal that ended it, when it didn't exit
  bool timed_out = false; // killed by the runner when its wait ran out
  bool core_dumped = false;
  std::string out;
  std::string err;
};

// The child dies with the test (PR_SET_PDEATHSIG); the destructor kills one still running.
class Process {
public:
  Process(std::vector<std::string> argv, ProcessOptions options = {});
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  void send(int signal_number) const;

  // Collects output until stdout holds `text` at least `count` times; false on timeout or exit.
  bool wait_for_stdout(const std::string &text, int count = 1,
                       std::chrono::milliseconds timeout = 10s);
  // True while the child has not ended (collects its output meanwhile).
  bool running();
  // Waits for the end; past the timeout the child is killed and timed_out is set.
  ProcessResult wait(std::chrono::milliseconds timeout = 10s);

  const std::string &out() const { return result_.out; }
  const std::string &err() const { return result_.err; }

private:
  void collect(int timeout_ms);
  bool reap(bool block);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool ended_ = false;
  ProcessResult result_;
};

// Runs to the end: the common case of a process expected to stop by itself.
ProcessResult run(std::vector<std::string> argv, ProcessOptions options = {},
                  std::chrono::milliseconds timeout = 10s);

// Occurrences of `text` in `haystack`.
int count_of(const std::string &haystack, const std::string &text);

// How a run ended and what it printed, for assertion messages.
std::string describe(const ProcessResult &result);

// The processes whose parent is `parent`, with their state letter from /proc ('Z' for a
// zombie).
std::map<pid_t, char> children_of_process(pid_t parent);

// ---- The child start under Process and Xvfb ----------------------------------

struct ChildSetup {
  // What become the child's stdout and stderr; -1 for /dev/null, as stdin always is.
  int stdout_fd = -1, stderr_fd = -1;
  // Descriptors the command is told about by number (Xvfb's -displayfd): they stay open
  // across exec under the same numbers. The test opens everything else close-on-exec.
  std::vector<int> inherited_fds;
  std::map<std::string, std::optional<std::string>> environment; // as in ProcessOptions
  std::vector<int> ignored_signals;                              // as in ProcessOptions
};

// Forks and execs argv (argv[0] searched in PATH), the child starting with no signal blocked.
// It gets SIGKILL when the test process dies, so nothing it starts outlives an aborted test;
// it exits 127 when the test process is already gone or the exec fails. Throws if the fork
// fails.
pid_t start_child(const std::vector<std::string> &argv, const ChildSetup &setup);

} // namespace xtest
