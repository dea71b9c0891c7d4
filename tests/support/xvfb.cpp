// SPDX-License-Identifier: MIT
// Starting, waiting for and stopping a private Xvfb.
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "support/patience.h"
#include "support/process.h"

namespace xtest {

Xvfb::Xvfb(XvfbOptions options) : options_(std::move(options)) {
  start();
}

Xvfb::Xvfb(int width, int height, int depth, std::vector<std::string> extra_args)
    : options_{width, height, depth, std::move(extra_args)} {
  start();
}

// Passes the write end of a close-on-exec pipe to the server as -displayfd, then blocks until the
// server writes its display number there. For example, "5\n" gives display_name_ ":5".
void Xvfb::start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::string geometry = std::to_string(options_.width) + "x" + std::to_string(options_.height) +
                         "x" + std::to_string(options_.depth);
  std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                   "-nolisten", "tcp",        "-noreset",
                                   "-screen",   "0",          geometry};
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  ChildSetup setup;
  setup.inherited_fds = {fds[1]}; // for the server to write its display number to
  pid_ = start_child(args, setup);
  // Closing the parent's copy of the write end means a read returns 0 once the server closes its
  // copy or exits, instead of waiting out the deadline.
  close(fds[1]);

  // The server writes its display number once it accepts connections.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::seconds(20));
  // The number may arrive in pieces, so bytes pile up until a newline appears. A timeout, a poll
  // failure, EOF or a read error leaves the loop with no newline.
  while (number.find('\n') == std::string::npos) {
    // Recomputed each pass so that partial reads all share one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd pfd = {fds[0], POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
      break;
    char buffer[32];
    ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0)
      break;
    number.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  // A throwing constructor never runs the destructor, so the child is killed and reaped here.
  if (number.find('\n') == std::string::npos) {
    kill_server();
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
  number.resize(number.find('\n'));
  display_name_ = ":" + number;
}

void Xvfb::kill_server() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // A pid of -1 makes later calls and the destructor do nothing.
  pid_ = -1;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0)
    return;
  // Tries SIGTERM first and reaps without blocking; it falls back to SIGKILL only after 5 seconds.
  kill(pid_, SIGTERM);
  // A server that doesn't go within the grace time is killed.
  if (eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                 std::chrono::seconds(5))) {
    pid_ = -1;
    return;
  }
  kill_server();
}

bool server_listens_on(const std::string &display_name) {
  // Takes the text after the first colon, so ":3" and "unix:3" both give X3. With no colon, npos+1
  // wraps to 0 and the whole name is used.
  std::string socket_path = "/tmp/.X11-unix/X" + display_name.substr(display_name.find(':') + 1);
  std::ifstream sockets("/proc/net/unix");
  for (std::string line; std::getline(sockets, line);)
    if (line.ends_with(socket_path))
      return true;
  return false;
}

Connection::Connection(const std::string &display_name) {
  display_ = XOpenDisplay(display_name.c_str());
  // Throwing here means a constructed Connection always holds an open display.
  if (display_ == nullptr)
    throw std::runtime_error("cannot open " + display_name);
}

Connection::~Connection() {
  if (display_ != nullptr)
    XCloseDisplay(display_);
}

} // namespace xtest
