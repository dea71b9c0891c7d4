// SPDX-License-Identifier: MIT
// Local displays a test stands up itself: a listener that never answers, and a proxy in front
// of a real server that counts round trips and can hold the server's replies back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace xtest {

// A display number of this test's own: /tmp/.X<N>-lock taken (as X servers take it, so that
// none starts there) and a unix socket listening at /tmp/.X11-unix/X<N>. Both go away with it.
class LocalDisplay {
public:
  LocalDisplay();
  ~LocalDisplay();
  LocalDisplay(const LocalDisplay &) = delete;
  LocalDisplay &operator=(const LocalDisplay &) = delete;

  const std::string &display_name() const { return display_name_; } // ":N"
  int listener() const { return listener_; }

private:
  std::string display_name_, socket_path_, lock_path_;
  int listener_ = -1;
};

// A server that takes the connection and never says a word: the client waits in its
// connection set-up for good.
class SilentDisplay {
public:
  const std::string &display_name() const { return display_.display_name(); }
  // Accepts the client and waits until it has sent its connection set-up; false once the
  // timeout (a base value that patience() scales) has gone by.
  bool wait_for_client(std::chrono::milliseconds timeout);
  ~SilentDisplay();

private:
  LocalDisplay display_;
  int client_ = -1;
};

// Forwards the clients of its own display, one at a time, to the server at `server_display`.
//
// With a waiting task (the thread that talks to the display, as a Linux task id), the
// server's bytes are held until that task sleeps with nothing more to send, that is until it
// waits for them; each such hand-over that follows new requests is one round trip, whatever
// the link's latency. Without one, bytes pass at once both ways.
class XProxy {
public:
  explicit XProxy(const std::string &server_display, pid_t waiting_task = 0);
  ~XProxy();
  XProxy(const XProxy &) = delete;
  XProxy &operator=(const XProxy &) = delete;

  const std::string &display_name() const { return display_.display_name(); }

  // Hand-overs of server bytes to a waiting client that had sent requests since the last.
  int round_trips() const { return round_trips_; }
  void reset_round_trips() { round_trips_ = 0; }
  // Requests with this major opcode seen from clients so far.
  int requests_seen(int opcode) const;

  // Runs in the proxy's thread just before a held batch of `bytes` server bytes goes to the
  // waiting client (waiting task only).
  void before_handover(std::function<void(size_t bytes)> hook);
  // From the first request with this major opcode on, nothing more from the server reaches
  // the client.
  void hold_after_request(int opcode) { hold_opcode_ = opcode; }

private:
  void run();
  void serve(int client);
  bool task_waits() const;
  void note_requests(const char *bytes, size_t length);

  LocalDisplay display_;
  std::string server_socket_;
  pid_t waiting_task_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> round_trips_{0};
  std::atomic<int> hold_opcode_{-1};
  std::atomic<bool> holding_{false};
  mutable std::mutex mutex_; // guards the counts and the hook
  int opcode_counts_[256] = {};
  std::function<void(size_t)> hook_;
  // The client's stream as parsed so far: its set-up, then request headers.
  std::string parse_buffer_;
  bool setup_seen_ = false;
  bool little_ = true; // the client's byte order, from its set-up
  size_t skip_ = 0;    // bytes of the current request still to pass over
  std::thread thread_;
};

} // namespace xtest
