// SPDX-License-Identifier: MIT
// xpursuit as the host's child: where it is found, its start, the signals passed on, its end.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "desktop/host.h"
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

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  if (WIFSIGNALED(wait_status)) {
    return 128 + WTERMSIG(wait_status); // as a shell reports it
  }
  return 1;
}

void child_ended(Host &host, int wait_status) {
  host.child = 0;
  if (host.restart && !host.stop_requested) {
    host.restart = false;
    if (host.drawing != None) {
      XClearWindow(host.display, host.drawing);
    }
    if (start_child(host)) {
      return;
    }
    fprintf(stderr, "xpursuit-desktop: cannot start %s again: %s\n", host.program.c_str(),
            strerror(errno));
    host.exit_status = 1;
    host.done = true;
    return;
  }
  host.exit_status = status_of(wait_status);
  host.done = true;
}

void reap_child(Host &host) {
  int wait_status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &wait_status, WNOHANG)) > 0) {
    if (pid == host.child) {
      child_ended(host, wait_status);
    }
  }
}

} // namespace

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

bool open_signal_fd(Host &host) {
  sigset_t set = loop_signals();
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    return false;
  }
  host.signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  // Xlib reports a broken connection through its I/O error handler, not through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  return host.signal_fd >= 0;
}

bool start_child(Host &host) {
  // xpursuit takes the first root child naming a virtual root: make sure H is that child.
  lower_holder(host);
  XSync(host.display, False);
  std::string display_name = DisplayString(host.display);
  char display_option[] = "-display";
  char *argv[] = {host.program.data(), display_option, display_name.data(), nullptr};
  std::string failure = "xpursuit-desktop: cannot run " + host.program + "\n";
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. A host that dies takes xpursuit with it:
    // the screen saver's window would outlive it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
      _exit(127);
    }
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv);
    ssize_t written = write(STDERR_FILENO, failure.data(), failure.size());
    (void)written;
    _exit(127);
  }
  host.child = pid;
  return true;
}

void read_signals(Host &host) {
  signalfd_siginfo info;
  while (read(host.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    int number = static_cast<int>(info.ssi_signo);
    if (number == SIGCHLD) {
      reap_child(host);
      continue;
    }
    if (number == SIGINT || number == SIGTERM) {
      host.stop_requested = true;
      if (host.child == 0) {
        host.done = true;
      }
    }
    if (host.child > 0 && !reached_child_already(info)) {
      kill(host.child, number);
    }
  }
}

void restart_child(Host &host) {
  if (host.child > 0 && !host.restart) {
    host.restart = true;
    kill(host.child, SIGTERM);
  }
}
