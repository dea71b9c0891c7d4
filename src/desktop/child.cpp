// SPDX-License-Identifier: MIT
// xpursuit and the other children: where xpursuit is found, their start, the signals passed
// on and their end; and the checks made of a host process from outside.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "desktop/child.h"
#include "host_settings.h"

namespace {

bool is_executable(const std::string &path) {
  return access(path.c_str(), X_OK) == 0;
}

sigset_t loop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A signal the kernel sent to the terminal's whole foreground group (Ctrl-C, a hang-up)
// has reached xpursuit too, as it shares the host's process group: passing it on would
// deliver it twice.
bool reached_child_already(const signalfd_siginfo &info) {
  return info.ssi_code == SI_KERNEL;
}

std::string base_name(std::string path) {
  const std::string deleted = " (deleted)"; // the binary was rebuilt while it ran
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.erase(path.size() - deleted.size());
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int open_signal_fd() {
  signal(SIGCHLD, SIG_DFL);
  sigset_t set = loop_signals();
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    return -1;
  }
  // Xlib reports a broken connection through its I/O error handler, not through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

SignalNews read_signals(int signal_fd, pid_t forward_to) {
  SignalNews news;
  signalfd_siginfo info;
  while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    int number = static_cast<int>(info.ssi_signo);
    if (number == SIGCHLD) {
      int wait_status = 0;
      pid_t pid;
      while ((pid = waitpid(-1, &wait_status, WNOHANG)) > 0) {
        news.reaped.push_back({pid, wait_status});
      }
      continue;
    }
    news.stop = news.stop || number == SIGINT || number == SIGTERM;
    if (forward_to > 0 && !reached_child_already(info)) {
      kill(forward_to, number);
    }
  }
  return news;
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  if (WIFSIGNALED(wait_status)) {
    return 128 + WTERMSIG(wait_status);
  }
  return 1;
}

namespace {

// The host's environment with `settings` (NAME=value) put in, each replacing its name's
// value if the host has one.
std::vector<std::string> environment_with(const std::vector<std::string> &settings) {
  std::vector<std::string> result;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    std::string current = *entry;
    std::string name = current.substr(0, current.find('=') + 1);
    bool replaced = false;
    for (const std::string &setting : settings) {
      replaced = replaced || setting.compare(0, name.size(), name) == 0;
    }
    if (!replaced) {
      result.push_back(current);
    }
  }
  result.insert(result.end(), settings.begin(), settings.end());
  return result;
}

std::vector<char *> pointers_to(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (std::string &string : strings) {
    pointers.push_back(string.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

} // namespace

pid_t spawn(const Spawn &what) {
  // Everything the child needs is made before the fork: it may only make async-signal-safe
  // calls until exec.
  std::vector<std::string> arguments = what.argv, environment = environment_with(what.environment);
  std::vector<char *> argv = pointers_to(arguments), envp = pointers_to(environment);
  std::string failure = "xpursuit-desktop: cannot run " + what.argv.at(0) + "\n";
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  prctl(PR_SET_PDEATHSIG, what.death_signal);
  if (getppid() != parent) {
    _exit(127); // the host died before the line above
  }
  if (what.own_group) {
    setpgid(0, 0);
  }
  if (what.keep_fd >= 0) {
    fcntl(what.keep_fd, F_SETFD, 0);
  }
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(argv[0], argv.data(), envp.data());
  ssize_t written = write(STDERR_FILENO, failure.data(), failure.size());
  (void)written;
  _exit(127);
}

std::string find_program() {
  char self[PATH_MAX + 1] = {};
  ssize_t length = readlink("/proc/self/exe", self, PATH_MAX);
  if (length > 0) {
    std::string directory(self, static_cast<size_t>(length));
    directory.erase(directory.rfind('/') + 1);
    if (is_executable(directory + "xpursuit")) {
      return directory + "xpursuit";
    }
  }
  std::string installed = std::string(XPURSUIT_PROGRAM_DIR) + "/xpursuit";
  return is_executable(installed) ? installed : std::string();
}

bool start_xpursuit(Child &child, const std::string &display_name,
                    const std::vector<std::string> &environment) {
  // Killed outright when the host dies: the window it paints on died with the host's
  // connection, and a stop signal would have it clear that window and report the error
  // (blocking for ever on a full standard error); one the host stopped (SIGSTOP) would wait
  // for a SIGCONT that never comes.
  pid_t pid = spawn({{child.program, "-display", display_name}, environment, -1, false, SIGKILL});
  if (pid < 0) {
    return false;
  }
  child.pid = pid;
  child.stopping = false;
  return true;
}

void stop_child(Child &child) {
  if (child.pid > 0 && !child.stopping) {
    child.stopping = true;
    kill(child.pid, SIGTERM);
  }
}

std::string machine_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    return std::string();
  }
  return name;
}

bool is_host_process(pid_t pid) {
  if (pid <= 1) {
    return false;
  }
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string line;
  bool same_user = false;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") == 0) {
      same_user = std::strtoul(line.c_str() + 4, nullptr, 10) == getuid();
      break;
    }
  }
  if (!same_user) {
    return false;
  }
  char exe[PATH_MAX + 1] = {};
  ssize_t length = readlink((proc + "/exe").c_str(), exe, PATH_MAX);
  if (length > 0 && base_name(std::string(exe, size_t(length))) == "xpursuit-desktop") {
    return true;
  }
  std::ifstream cmdline(proc + "/cmdline");
  std::string first;
  std::getline(cmdline, first, '\0');
  return base_name(first) == "xpursuit-desktop";
}

void reopen_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) { // the lowest free descriptor is fd itself
        close(opened);
      }
    }
  }
}

long long now_ms() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
