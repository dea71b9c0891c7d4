// SPDX-License-Identifier: MIT
// The signals a host's event loop reads through a signalfd: the stop signals, the hang-up,
// and its children's ends.
#pragma once

#include <sys/types.h>

#include <vector>

namespace desktop {

// Blocks SIGCHLD, SIGINT, SIGTERM and SIGHUP and returns a signalfd that reads them, -1 on
// failure. SIGCHLD's disposition is set back to the default first: one ignored by a parent
// and inherited across exec would have the kernel reap the children unseen.
int open_signal_fd();

struct Reaped {
  pid_t pid = 0;
  int wait_status = 0;
};

// What one read of the signalfd brought.
struct SignalNews {
  bool stop = false;          // SIGINT or SIGTERM
  std::vector<Reaped> reaped; // children that ended, all of them reaped
};

// Reads every signal queued; SIGINT, SIGTERM and SIGHUP are passed on to `forward_to` (when
// not 0) unless the kernel sent them to the whole process group, which it is in.
SignalNews read_signals(int signal_fd, pid_t forward_to);

// A wait status as a shell reports it: the exit status, or 128 + the signal.
int exit_status_of(int wait_status);

} // namespace desktop
