// Starting, waiting for and stopping a private Xvfb.
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace xtest {

Xvfb::Xvfb(XvfbOptions options) : options_(std::move(options)) {
  start();
}

Xvfb::Xvfb(int width, int height, int depth, std::vector<std::string> extra_args)
    : options_{width, height, depth, std::move(extra_args)} {
  start();
}

void Xvfb::start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(127);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    int write_fd = dup(fds[1]); // a copy without close-on-exec, for the server to write to
    std::string geometry = std::to_string(options_.width) + "x" + std::to_string(options_.height) +
                           "x" + std::to_string(options_.depth);
    std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(write_fd),
                                     "-nolisten", "tcp",        "-noreset",
                                     "-screen",   "0",          geometry};
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    std::vector<char *> argv;
    for (std::string &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);

  // The server writes its display number once it accepts connections.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos) {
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
  pid_ = -1;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill_server();
}

Connection::Connection(const std::string &display_name) {
  display_ = XOpenDisplay(display_name.c_str());
  if (display_ == nullptr)
    throw std::runtime_error("cannot open " + display_name);
}

Connection::~Connection() {
  if (display_ != nullptr)
    XCloseDisplay(display_);
}

} // namespace xtest
