// SPDX-License-Identifier: MIT
// Child processes for tests: fork, exec, pipes, bounded waits.
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/patience.h"

extern char **environ;

namespace xtest {

// The wrapper goes before argv, so the wrapping program is what gets exec'd. Both pipes are made
// close-on-exec. Only the copies start_child puts on descriptors 1 and 2 survive exec, so the
// child keeps no stray pipe ends.
Process::Process(std::vector<std::string> argv, ProcessOptions options) {
  std::vector<std::string> command = options.wrapper;
  command.insert(command.end(), argv.begin(), argv.end());
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  ChildSetup setup;
  // A given stdout_fd takes the out pipe's place in the child. Nothing then writes that pipe once
  // its write end is closed below, so out_fd_ only ever reads end of file and out() stays empty.
  setup.stdout_fd = options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1];
  setup.stderr_fd = err_pipe[1];
  setup.environment = std::move(options.environment);
  setup.ignored_signals = std::move(options.ignored_signals);
  pid_ = start_child(command, setup);
  // The parent drops its write ends right after the fork, so the read ends report end of file once
  // the child, and anything that inherited those descriptors, has closed them.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

// A child not yet reaped is killed and waited for, so no zombie outlives the object.
Process::~Process() {
  if (!ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0)
    close(out_fd_);
  if (err_fd_ >= 0)
    close(err_fd_);
}

// Signals go out only before the child is reaped: after that its pid may belong to another
// process.
void Process::send(int signal_number) const {
  if (!ended_)
    kill(pid_, signal_number);
}

// Reads whatever the pipes hold, waiting up to timeout_ms for the first bytes.
void Process::collect(int timeout_ms) {
  // A single poll waits up to timeout_ms, then each ready pipe gets at most one read of 4096
  // bytes, so callers loop to take more. POLLHUP counts because a closed pipe may report only
  // that; its read returns 0 and appends nothing.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int ready = poll(fds, 2, timeout_ms);
  if (ready <= 0)
    return;
  std::string *targets[2] = {&result_.out, &result_.err};
  for (int i = 0; i < 2; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0)
      continue;
    char buffer[4096];
    ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0)
      targets[i]->append(buffer, static_cast<size_t>(got));
  }
}

// Without WUNTRACED, waitpid reports only an end, so one of the two branches below fills the
// result. Once ended_ is set, later calls return true without another waitpid.
bool Process::reap(bool block) {
  if (ended_)
    return true;
  int status = 0;
  pid_t got = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (got != pid_)
    return false;
  ended_ = true;
  if (WIFEXITED(status)) {
    result_.exited = true;
    result_.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.term_signal = WTERMSIG(status);
    result_.core_dumped = WCOREDUMP(status);
  }
  return true;
}

bool Process::running() {
  // Reading first keeps the pipes from filling up and blocking a child that writes a lot while it
  // is polled.
  collect(0);
  return !reap(false);
}

bool Process::wait_for_stdout(const std::string &text, int count,
                              std::chrono::milliseconds timeout) {
  // Each pass waits up to 20 ms for output and then checks for an end. After an end, one more
  // collect takes bytes written just before it. Example: text "ok\n", count 2, stdout already
  // "ok\nok\n" returns true at once.
  auto deadline = std::chrono::steady_clock::now() + patience(timeout);
  while (count_of(result_.out, text) < count) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    collect(20);
    if (reap(false)) {
      collect(0);
      return count_of(result_.out, text) >= count;
    }
  }
  return true;
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + patience(timeout);
  while (!reap(false)) {
    // Past the deadline the child is killed and reaped blocking. term_signal then records SIGKILL,
    // with timed_out telling it apart from an end the child met by itself.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      reap(true);
      result_.timed_out = true;
      break;
    }
    collect(20);
  }
  // Drain what is left in the pipes (the child, and anything it started, has closed them).
  for (int i = 0; i < 100; ++i) {
    size_t before = result_.out.size() + result_.err.size();
    // Only the first pass waits, up to 50 ms; the loop stops at a pass that adds nothing, or after
    // 100 passes.
    collect(i == 0 ? 50 : 0);
    if (result_.out.size() + result_.err.size() == before)
      break;
  }
  return result_;
}

ProcessResult run(std::vector<std::string> argv, ProcessOptions options,
                  std::chrono::milliseconds timeout) {
  // wait() reaps the child, so the destructor at return only closes the pipes.
  Process process(std::move(argv), std::move(options));
  return process.wait(timeout);
}

int count_of(const std::string &haystack, const std::string &text) {
  // Matches do not overlap: the search resumes past each one, so "aa" occurs once in "aaa".
  int count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos;
       at = haystack.find(text, at + text.size()))
    ++count;
  return count;
}

std::string describe(const ProcessResult &result) {
  // The bools print as 0 or 1.
  std::ostringstream text;
  text << "exited " << result.exited << " status " << result.exit_status << " signal "
       << result.term_signal << " timed out " << result.timed_out << "\nstdout: " << result.out
       << "\nstderr: " << result.err;
  return text.str();
}

namespace {

// In the child: makes `from` the descriptor `to`, open across exec.
void wire(int from, int to) {
  // dup2 onto another number leaves the copy without FD_CLOEXEC. When `from` already is `to`, dup2
  // changes nothing, so the flag is cleared with fcntl instead.
  if (from == to)
    fcntl(to, F_SETFD, 0);
  else
    dup2(from, to);
}

} // namespace

pid_t start_child(const std::vector<std::string> &argv, const ChildSetup &setup) {
  // Built before the fork, so the child only has to exec them.
  std::vector<std::string> args = argv;
  std::vector<char *> arg_pointers;
  for (std::string &arg : args)
    arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  // Noted before the fork so the child can tell whether it has already been handed to another
  // parent.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid > 0)
    return pid;

  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) // the test died before the line above took effect
    _exit(127);
  // Close-on-exec, so it vanishes at exec unless it landed on 0 itself (stdin was closed), where
  // wire clears the flag.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  wire(null_fd, 0);
  wire(setup.stdout_fd >= 0 ? setup.stdout_fd : null_fd, 1);
  wire(setup.stderr_fd >= 0 ? setup.stderr_fd : null_fd, 2);
  for (int fd : setup.inherited_fds)
    wire(fd, fd);
  // Set in the child's own environ, which execvp passes on; a changed PATH also steers execvp's
  // search.
  for (const auto &[name, value] : setup.environment) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited across fork and exec, so signals blocked in the test would
  // otherwise stay blocked in the child.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // SIG_IGN survives exec, unlike a handler.
  for (int signal_number : setup.ignored_signals)
    signal(signal_number, SIG_IGN);
  // execvp returns only on failure.
  execvp(arg_pointers[0], arg_pointers.data());
  _exit(127);
}

std::map<pid_t, char> children_of_process(pid_t parent_pid) {
  std::map<pid_t, char> children;
  DIR *proc = opendir("/proc");
  if (proc == nullptr)
    return children;
  while (dirent *entry = readdir(proc)) {
    char *end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    // Only all-digit entries of /proc are processes.
    if (end == entry->d_name || *end != '\0')
      continue;
    std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    size_t name_end = stat.rfind(')'); // the command name may hold spaces and parentheses
    // A process that ended after readdir leaves an empty line, skipped here.
    if (name_end == std::string::npos)
      continue;
    std::istringstream fields(stat.substr(name_end + 1));
    char state = '?';
    long parent = 0;
    // After the name come the state letter and the parent's pid, in that order.
    fields >> state >> parent;
    if (parent == parent_pid)
      children[static_cast<pid_t>(pid)] = state;
  }
  closedir(proc);
  return children;
}

} // namespace xtest
