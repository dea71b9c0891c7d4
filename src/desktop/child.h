// SPDX-License-Identifier: MIT
// What every back end shares of the processes around the host: xpursuit as its child, the
// signals its event loop reads, and the checks made of a host process from outside.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// ---- The signals the event loop reads ---------------------------------------------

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

// ---- Children -----------------------------------------------------------------------

struct Spawn {
  std::vector<std::string> argv;        // argv[0] is the path run
  std::vector<std::string> environment; // NAME=value, added to the host's own
  int keep_fd = -1;                     // a descriptor left open across exec
  bool own_group = false;     // a process group of its own: the terminal's Ctrl-C skips it
  int death_signal = SIGTERM; // what the child gets when the host dies
};

// Forks and execs; the child gets death_signal when the host dies (it is never left behind)
// and default signal dispositions and mask. Returns its pid, or -1 with errno set.
pid_t spawn(const Spawn &what);

// xpursuit, run as the host's child.
struct Child {
  std::string program;   // the xpursuit beside this binary, or the installed one
  pid_t pid = 0;         // while it runs, else 0
  bool stopping = false; // it has been sent SIGTERM
};

// The xpursuit beside /proc/self/exe, else the one in the install directory; "" if neither.
std::string find_program();
// Starts child.program on `display_name`, with `environment` (NAME=value) added; false with
// errno set when the fork fails.
bool start_xpursuit(Child &child, const std::string &display_name,
                    const std::vector<std::string> &environment = {});
// Sends SIGTERM once; the event loop learns of its end through SIGCHLD.
void stop_child(Child &child);

// ---- A host seen from outside ---------------------------------------------------------

// gethostname, "" when it fails.
std::string machine_name();
// Whether `pid` is an xpursuit-desktop of this user: its real user id is ours, and its
// binary or its first argument (under a wrapper such as valgrind) is named so.
bool is_host_process(pid_t pid);

// ---- The process itself ------------------------------------------------------------------

// Milliseconds on CLOCK_MONOTONIC, the clock of the event loops' deadlines.
long long now_ms();

// Opens /dev/null on whichever of descriptors 0 to 2 is closed, so that no connection or
// file the host opens later takes their place (and an error message lands in it).
void reopen_standard_descriptors();
