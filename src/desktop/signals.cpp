// SPDX-License-Identifier: MIT
// The event loop's signals: blocked and read through a signalfd, passed on, children reaped.
#include "desktop/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace desktop {

namespace {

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

} // namespace desktop
