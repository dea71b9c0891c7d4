// SPDX-License-Identifier: MIT
// Test-made displays: a claimed display number, a silent listener, a counting proxy.
#include "support/local_display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/patience.h"

namespace xtest {

namespace {

int listen_at(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("socket failed");
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_to(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    if (fd >= 0)
      close(fd);
    throw std::runtime_error("cannot connect to " + path);
  }
  return fd;
}

std::string socket_of(const std::string &display_name) {
  return "/tmp/.X11-unix/X" + display_name.substr(display_name.find(':') + 1);
}

// Writes all of it, waiting as long as the peer needs to take it; a peer that is gone gives
// false, not a SIGPIPE that would end the test.
bool write_all(int fd, const char *bytes, size_t length) {
  while (length > 0) {
    ssize_t put = send(fd, bytes, length, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    bytes += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

unsigned read_card(const std::string &bytes, size_t at, size_t size, bool little) {
  unsigned value = 0;
  for (size_t i = 0; i < size; ++i) {
    auto byte = static_cast<unsigned char>(bytes[at + (little ? size - 1 - i : i)]);
    value = value << 8 | byte;
  }
  return value;
}

size_t padded(size_t length) {
  return (length + 3) / 4 * 4;
}

} // namespace

// ---- LocalDisplay ---------------------------------------------------------------

LocalDisplay::LocalDisplay() {
  mkdir("/tmp/.X11-unix", 01777);
  // Far above what Xvfb -displayfd hands out, which counts up from 0.
  for (int number = 3000 + static_cast<int>(getpid() % 500); number < 4000; ++number) {
    std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    int lock_fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (lock_fd < 0)
      continue;
    // The form X servers write, so that one that finds the lock sees a live process.
    char pid_text[16];
    int length = snprintf(pid_text, sizeof pid_text, "%10d\n", static_cast<int>(getpid()));
    bool written = write(lock_fd, pid_text, static_cast<size_t>(length)) == length;
    close(lock_fd);
    std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    int fd = written ? listen_at(path) : -1;
    if (fd < 0) {
      unlink(lock.c_str());
      continue;
    }
    display_name_ = ":" + std::to_string(number);
    socket_path_ = path;
    lock_path_ = lock;
    listener_ = fd;
    return;
  }
  throw std::runtime_error("no free display number from 3000 to 3999");
}

LocalDisplay::~LocalDisplay() {
  close(listener_);
  unlink(socket_path_.c_str());
  unlink(lock_path_.c_str());
}

// ---- SilentDisplay --------------------------------------------------------------

bool SilentDisplay::wait_for_client(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + patience(timeout);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
    return static_cast<int>(ms > 0 ? ms : 0);
  };
  pollfd listening = {display_.listener(), POLLIN, 0};
  if (client_ < 0) {
    if (poll(&listening, 1, left()) != 1)
      return false;
    client_ = accept4(display_.listener(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0)
      return false;
  }
  // The set-up's fixed part is 12 bytes; the rest (authorisation) may follow or not.
  size_t got = 0;
  while (got < 12) {
    pollfd reading = {client_, POLLIN, 0};
    if (poll(&reading, 1, left()) != 1)
      return false;
    char buffer[256];
    ssize_t n = read(client_, buffer, sizeof buffer);
    if (n <= 0)
      return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

SilentDisplay::~SilentDisplay() {
  if (client_ >= 0)
    close(client_);
}

// ---- XProxy ---------------------------------------------------------------------

XProxy::XProxy(const std::string &server_display, pid_t waiting_task)
    : server_socket_(socket_of(server_display)), waiting_task_(waiting_task) {
  thread_ = std::thread([this] { run(); });
}

XProxy::~XProxy() {
  stopping_ = true;
  thread_.join();
}

int XProxy::requests_seen(int opcode) const {
  std::lock_guard lock(mutex_);
  return opcode_counts_[opcode & 0xff];
}

void XProxy::before_handover(std::function<void(size_t)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void XProxy::run() {
  while (!stopping_) {
    pollfd listening = {display_.listener(), POLLIN, 0};
    if (poll(&listening, 1, 10) != 1)
      continue;
    int client = accept4(display_.listener(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    serve(client);
    close(client);
  }
}

// The task sits in poll(2) for input alone: xcb waits for a reply that way once it has
// written all it had, while a write that must wait for room polls for output as well. That
// the task sleeps is not enough: it may be about to wake up to write more.
bool XProxy::task_waits() const {
  std::ifstream file("/proc/" + std::to_string(waiting_task_) + "/syscall"); // threads too
  long number = -1;
  unsigned long fds_address = 0, fd_count = 0;
  file >> number >> std::hex >> fds_address >> fd_count;
  if (!file || (number != SYS_poll && number != SYS_ppoll) || fd_count == 0 || fd_count > 16)
    return false;
  pollfd fds[16];
  iovec local = {fds, fd_count * sizeof(pollfd)};
  iovec remote = {reinterpret_cast<void *>(fds_address), local.iov_len};
  if (process_vm_readv(waiting_task_, &local, 1, &remote, 1, 0) !=
      static_cast<ssize_t>(local.iov_len))
    return false;
  for (unsigned long i = 0; i < fd_count; ++i)
    if (fds[i].events & POLLOUT)
      return false;
  return true;
}

void XProxy::serve(int client) {
  int server = -1;
  try {
    server = connect_to(server_socket_);
  } catch (const std::runtime_error &) {
    return; // the server is gone: the client sees its connection closed
  }
  {
    std::lock_guard lock(mutex_);
    parse_buffer_.clear();
    setup_seen_ = false;
    skip_ = 0;
  }
  holding_ = false;
  std::string held;            // server bytes not yet handed to the client
  bool requests_since = false; // the client sent something since the last hand-over
  while (!stopping_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 2, 1) < 0 && errno != EINTR)
      break;
    char buffer[65536];
    bool client_spoke = false;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read(client, buffer, sizeof buffer);
      if (got <= 0)
        break;
      note_requests(buffer, static_cast<size_t>(got));
      if (!write_all(server, buffer, static_cast<size_t>(got)))
        break;
      client_spoke = requests_since = true;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read(server, buffer, sizeof buffer);
      if (got <= 0)
        break;
      if (holding_) {
        continue; // dropped: this client is never to hear from the server again
      } else if (waiting_task_ == 0) {
        if (!write_all(client, buffer, static_cast<size_t>(got)))
          break;
      } else {
        held.append(buffer, static_cast<size_t>(got));
      }
    }
    if (held.empty() || holding_)
      continue;
    int unread = 0;
    ioctl(client, FIONREAD, &unread);
    if (client_spoke || unread != 0 || !task_waits())
      continue;
    std::function<void(size_t)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook)
      hook(held.size());
    // Counted first: the client may read the count as soon as it has the bytes.
    if (requests_since)
      ++round_trips_;
    requests_since = false;
    bool delivered = write_all(client, held.data(), held.size());
    held.clear();
    if (!delivered)
      break;
  }
  close(server);
}

void XProxy::note_requests(const char *bytes, size_t length) {
  std::lock_guard lock(mutex_);
  parse_buffer_.append(bytes, length);
  size_t at = 0;
  for (;;) {
    size_t passed = std::min(skip_, parse_buffer_.size() - at);
    at += passed;
    skip_ -= passed;
    if (skip_ > 0)
      break;
    size_t left = parse_buffer_.size() - at;
    if (!setup_seen_) {
      // Byte order, pad, major and minor version, authorisation name and data lengths.
      if (left < 12)
        break;
      little_ = parse_buffer_[at] == 'l';
      skip_ = 12 + padded(read_card(parse_buffer_, at + 6, 2, little_)) +
              padded(read_card(parse_buffer_, at + 8, 2, little_));
      setup_seen_ = true;
      continue;
    }
    if (left < 4)
      break;
    size_t units = read_card(parse_buffer_, at + 2, 2, little_);
    size_t header = 4;
    if (units == 0) { // BIG-REQUESTS: the length follows in 32 bits
      if (left < 8)
        break;
      units = read_card(parse_buffer_, at + 4, 4, little_);
      header = 8;
    }
    int opcode = static_cast<unsigned char>(parse_buffer_[at]);
    ++opcode_counts_[opcode];
    if (opcode == hold_opcode_)
      holding_ = true;
    at += header;
    skip_ = units * 4 > header ? units * 4 - header : 0;
  }
  parse_buffer_.erase(0, at);
}

} // namespace xtest
