// SPDX-License-Identifier: MIT
// The Wayland host seen from outside, for the Wayland tests: its private servers and their
// xpursuits found in /proc, a connection to each with the host's cookie, their screens, and
// the host started in a session.
#pragma once

// Xlib's macros (None, Bool, Status) would break GoogleTest's headers: Xlib comes second.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/wayland_session.h"

namespace wayland_test {

// ---- Processes ------------------------------------------------------------------------

// The fields of /proc/PID/cmdline, and one variable of its environment ("" when unset).
std::vector<std::string> command_line_of(pid_t pid);
std::string environment_of(pid_t pid, const std::string &name);
std::string process_name(pid_t pid);
// A process that is still there and not a zombie.
bool alive(pid_t pid);
// Its state letter in /proc/PID/stat, '?' when it is gone.
char state_of(pid_t pid);

// ---- The host's private servers ----------------------------------------------------

// An Xvfb of the host and the xpursuit drawing on it: Xvfb's screen as its command line
// gives it, what xpursuit was given (its display and its cookie), and their directory.
struct PrivateServer {
  pid_t xvfb = 0, xpursuit = 0;
  int width = 0, height = 0; // -screen 0 WxHx24
  std::string display, auth_file, directory;
};

// Every pair among the host's children that are not zombies: an Xvfb and the xpursuit
// whose cookie is the one Xvfb was started with; in the order of the Xvfbs' pids.
std::vector<PrivateServer> private_servers_of(pid_t host);
// How many of the host's children of that name are not zombies.
int children_named(pid_t host, const std::string &name);

// A connection of the test's own to a private server, with the host's cookie; null when
// the server refuses it.
Display *open_private(const PrivateServer &server);
// The private root's pixels as 0x00RRGGBB (a 24-bit TrueColor screen).
xtest::Screenshot private_screen(Display *display);
// A colour name's 0x00RRGGBB on that server, or the fallback when it knows no such name.
uint32_t rgb_of_name(Display *display, const char *name, uint32_t fallback);
// How many pixels of two pictures differ (every pixel and one more when their sizes do).
int differing(const xtest::Screenshot &a, const xtest::Screenshot &b);

// ---- The host in a session -----------------------------------------------------------

struct Running {
  pid_t host = 0;
  PrivateServer server;               // the first of them
  std::vector<PrivateServer> servers; // every one, as started
};

// Installs the host and the xpursuit it runs beside it; the host's path.
std::string install_host(xtest::WaylandSession &session);
// Starts the host and waits until `scenes` private servers with their xpursuits run.
Running start_host(xtest::WaylandSession &session, const std::vector<std::string> &arguments = {},
                   int scenes = 1);
// The lock file of the session's display, or of another socket in its runtime folder: named
// after the socket.
std::string lock_file(const xtest::WaylandSession &session);
std::string lock_file(const xtest::WaylandSession &session, const std::string &socket_name);
// Whether the picture on `output` changes within a while: the scene plays there.
bool plays_on(xtest::WaylandSession &session, const std::string &output);

} // namespace wayland_test
