// SPDX-License-Identifier: MIT
// A host's children: forked with the host's environment and the settings given, tied to the
// host's life, and exec'd.
#include "desktop/spawn.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

namespace desktop {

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
  bool searched = strchr(argv[0], '/') == nullptr;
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
  // glibc's search builds each name it tries on the stack: nothing is allocated here either.
  if (searched) {
    execvpe(argv[0], argv.data(), envp.data());
  } else {
    execve(argv[0], argv.data(), envp.data());
  }
  ssize_t written = write(STDERR_FILENO, failure.data(), failure.size());
  (void)written;
  _exit(127);
}

} // namespace desktop
