// SPDX-License-Identifier: MIT
// A child process started by a host: never left behind when the host dies, in a process
// group of its own when asked.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace desktop {

struct Spawn {
  std::vector<std::string> argv;        // argv[0] is the path run, or a name searched in PATH
  std::vector<std::string> environment; // NAME=value, added to the host's own
  int keep_fd = -1;                     // a descriptor left open across exec
  bool own_group = false;     // a process group of its own: the terminal's Ctrl-C skips it
  int death_signal = SIGTERM; // what the child gets when the host dies
};

// Forks and execs; the child gets death_signal when the host dies (it is never left behind)
// and default signal dispositions and mask. A name without a slash is looked for in PATH,
// as execvp does. Returns its pid, or -1 with errno set.
pid_t spawn(const Spawn &what);

} // namespace desktop
