// SPDX-License-Identifier: MIT
// A private Xvfb for one test: started with -displayfd, stopped by its pid.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace xtest {

struct XvfbOptions {
  int width = 1024;
  int height = 768;
  int depth = 24;
  std::vector<std::string> extra_args; // e.g. {"-br"} for a black root background
};

// Starts "Xvfb -displayfd FD -nolisten tcp -noreset -screen 0 WxHxD" and waits until it takes
// connections. The server is told to die with the test process (PR_SET_PDEATHSIG), so even
// an aborted test leaves no server behind; the destructor stops it by pid.
class Xvfb {
public:
  explicit Xvfb(XvfbOptions options = {});
  Xvfb(int width, int height, int depth = 24, std::vector<std::string> extra_args = {});
  ~Xvfb();
  Xvfb(const Xvfb &) = delete;
  Xvfb &operator=(const Xvfb &) = delete;

  const std::string &display_name() const { return display_name_; } // ":N"
  pid_t pid() const { return pid_; }

  // Kills the server at once (SIGKILL) and reaps it: for tests of a lost connection.
  void kill_server();

private:
  void start();
  XvfbOptions options_;
  std::string display_name_;
  pid_t pid_ = -1;
};

// Whether any server listens on the socket of a local display (":N" or "unix:N"): a name
// a case means to be dead must not be.
bool server_listens_on(const std::string &display_name);

// An Xlib connection that closes itself.
class Connection {
public:
  explicit Connection(const std::string &display_name);
  explicit Connection(const Xvfb &server) : Connection(server.display_name()) {}
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  Display *get() const { return display_; }
  operator Display *() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  int screen() const { return DefaultScreen(display_); }

private:
  Display *display_ = nullptr;
};

} // namespace xtest
