// SPDX-License-Identifier: MIT
// xpursuit as a host's child: where it is found, its start on a display, its stop.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace desktop {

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
// SIGKILL, for an xpursuit that did not end within the patience after its SIGTERM (stopped,
// or stuck); its end comes through SIGCHLD as any other.
void kill_child(const Child &child);

} // namespace desktop
