// SPDX-License-Identifier: MIT
// Start-up in a hostile world, through the real binary: root children that come and go, a
// closed or full standard output, and stop signals while the server keeps the program waiting.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) would break GoogleTest's headers: Xlib comes second.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "display/draw_context.h"
#include "support/local_display.h"
#include "support/pixels.h"
#include "support/process.h"
#include "support/program.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

const std::string shipped = XPURSUIT_BINARY;

// A stop signal ends the program within a second, whatever it is doing.
std::chrono::milliseconds prompt() {
  return 1s;
}

// The root in a colour of its own, so that anything the program paints or leaves shows.
unsigned long white_root(xtest::Connection &connection) {
  unsigned long white = WhitePixel(connection.get(), connection.screen());
  xtest::set_background(connection, connection.root(), white);
  return white;
}

// The root in the colour a started program leaves on it (the build's background setting,
// else white), so that anything it paints or leaves shows from the start to the end.
unsigned long root_as_left(xtest::Connection &connection) {
  unsigned long background = xtest::background_with(
      connection, settings.background, WhitePixel(connection.get(), connection.screen()));
  xtest::set_background(connection, connection.root(), background);
  return background;
}

bool painted_soon(xtest::Process &program, xtest::Connection &connection,
                  unsigned long background) {
  return xtest::eventually(
             [&] {
               return xtest::painted(connection, connection.root(), background) ||
                      !program.running();
             },
             10s, 20ms) &&
         xtest::painted(connection, connection.root(), background);
}

// Nothing but `background` on the root, once the server has done what the ended program
// sent last: its final clear may still wait in the server when the program is gone.
bool cleared_soon(xtest::Connection &connection, unsigned long background) {
  return xtest::eventually(
      [&] { return !xtest::painted(connection, connection.root(), background); }, 2s, 20ms);
}

bool keeps_animating(xtest::Connection &connection) {
  std::vector<unsigned long> before = xtest::read_image(connection, connection.root()).pixels;
  return xtest::eventually(
      [&] { return xtest::read_image(connection, connection.root()).pixels != before; }, 10s, 20ms);
}

// ---- Root children that come and go ----------------------------------------------

// Another client destroying and creating root children as fast as the server takes them,
// as popups, tooltips and notifications come and go; never mapped, so the root stays in view.
// It can pause: the program selects substructure events on the root, and a build slowed by
// sanitizers may never get to the end of a frame's event drain under such a flood.
class Churner {
public:
  explicit Churner(const std::string &display_name) : connection_(display_name) {
    thread_ = std::thread([this] { run(); });
  }
  ~Churner() {
    stopping_ = true;
    thread_.join();
  }
  long cycles() const { return cycles_; }
  // Returns once the server has all that was sent before the pause.
  bool pause() {
    paused_ = true;
    return xtest::eventually([&] { return idle_.load(); }, 10s, 1ms);
  }
  void resume() { paused_ = false; }

private:
  void run() {
    Display *display = connection_;
    std::vector<Window> alive(300, None);
    for (size_t next = 0; !stopping_; next = (next + 1) % alive.size()) {
      if (paused_) {
        XSync(display, False);
        idle_ = true;
        while (paused_ && !stopping_)
          std::this_thread::sleep_for(1ms);
        idle_ = false;
      }
      if (alive[next] != None)
        XDestroyWindow(display, alive[next]);
      alive[next] = XCreateSimpleWindow(display, connection_.root(), -5, -5, 1, 1, 0, 0, 0);
      if (next % 50 == 0)
        XSync(display, False);
      ++cycles_;
    }
    XSync(display, False);
  }
  xtest::Connection connection_;
  std::atomic<bool> stopping_{false}, paused_{false}, idle_{false};
  std::atomic<long> cycles_{0};
  std::thread thread_;
};

TEST(StartUp, NoStartDiesWhileAnotherClientChurnsRootChildren) {
  xtest::Xvfb server(320, 240);
  xtest::Connection connection(server);
  unsigned long background = root_as_left(connection);
  Churner churner(server.display_name());
  for (int start = 1; start <= 10; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    xtest::Process program({shipped, "-display", server.display_name()});
    ASSERT_TRUE(xtest::wait_for_handlers(program, 10s)) << program.err();
    ASSERT_TRUE(painted_soon(program, connection, background))
        << "the scene never appeared: " << program.err();
    // Past its start-up; the stop is another case's.
    ASSERT_TRUE(churner.pause()) << "the other client never paused";
    program.send(SIGTERM);
    EXPECT_TRUE(xtest::ended_cleanly(program.wait(10s), xtest::caught_signal_line(SIGTERM)));
    EXPECT_TRUE(cleared_soon(connection, background)) << "the scene was left";
    churner.resume();
  }
  EXPECT_GT(churner.cycles(), 0) << "the other client never ran";
}

// ---- Standard output closed or full ------------------------------------------------

// A pipe whose reader never reads, filled to the last byte; its writing end stays blocking,
// as a shell's `| tool-that-hangs` would give it.
struct FullPipe {
  int read_end = -1, write_end = -1;
  size_t filled = 0;
  FullPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
    int flags = fcntl(write_end, F_GETFL);
    fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    char block[4096] = {};
    for (size_t size : {sizeof block, size_t{1}}) {
      ssize_t put;
      while ((put = write(write_end, block, size)) > 0)
        filled += static_cast<size_t>(put);
    }
    fcntl(write_end, F_SETFL, flags);
  }
  ~FullPipe() {
    close(read_end);
    if (write_end >= 0)
      close(write_end);
  }
  // All that was ever written into it, once every writer is gone.
  size_t drained() {
    close(write_end);
    write_end = -1;
    size_t total = 0;
    char buffer[4096];
    ssize_t got;
    while ((got = read(read_end, buffer, sizeof buffer)) > 0)
      total += static_cast<size_t>(got);
    return total;
  }
};

struct OutputCase {
  const char *name;
  const char *redirections; // for the shell that execs the program; empty for none
  bool full_pipe;
  std::vector<int> closed; // descriptors the program starts without
};

TEST(StartUp, HangupAndStopWorkWithStdoutClosedOrFull) {
  const OutputCase cases[] = {
      {"stdout closed", ">&-", false, {1}},
      {"stdin, stdout and stderr closed", "<&- >&- 2>&-", false, {0, 1, 2}},
      {"stdout a full pipe nobody reads", "", true, {}},
  };
  for (const OutputCase &c : cases) {
    SCOPED_TRACE(c.name);
    xtest::Xvfb server(320, 240);
    xtest::Connection connection(server);
    unsigned long background = root_as_left(connection);
    FullPipe pipe;
    xtest::ProcessOptions options;
    if (c.full_pipe)
      options.stdout_fd = pipe.write_end;
    if (*c.redirections != '\0')
      options.wrapper = {"sh", "-c", std::string("exec \"$@\" ") + c.redirections, "sh"};
    xtest::Process program({shipped, "-display", server.display_name()}, options);
    ASSERT_TRUE(xtest::wait_for_handlers(program, 10s)) << program.err();
    // The X connection must not have taken a descriptor left closed.
    for (int fd : c.closed) {
      char target[PATH_MAX] = {};
      std::string link = "/proc/" + std::to_string(program.pid()) + "/fd/" + std::to_string(fd);
      ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      EXPECT_EQ(std::string(target, length > 0 ? static_cast<size_t>(length) : 0), "/dev/null")
          << "descriptor " << fd;
    }
    ASSERT_TRUE(painted_soon(program, connection, background))
        << "the scene never appeared: " << program.err();

    program.send(SIGHUP);
    EXPECT_TRUE(keeps_animating(connection)) << "the scene stopped after SIGHUP";
    ASSERT_TRUE(program.running()) << "SIGHUP ended the program: " << program.err();

    program.send(SIGTERM);
    xtest::ProcessResult result = program.wait(prompt());
    EXPECT_TRUE(result.exited && result.exit_status == 0 && !result.timed_out)
        << xtest::describe(result);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(cleared_soon(connection, background)) << "the scene was left";
    if (c.full_pipe) {
      EXPECT_EQ(pipe.drained(), pipe.filled) << "a line was forced into the full pipe";
    }
  }
}

// ---- A server that keeps the program waiting ---------------------------------------

TEST(StartUp, StopEndsAProgramWaitingForAServerThatNeverAnswers) {
  for (int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(stop));
    xtest::SilentDisplay silent;
    xtest::Process program({shipped, "-display", silent.display_name()});
    ASSERT_TRUE(xtest::wait_for_handlers(program, 10s)) << program.err();
    ASSERT_TRUE(silent.wait_for_client(10s)) << "the program never connected: " << program.err();

    program.send(SIGHUP);
    ASSERT_TRUE(program.wait_for_stdout(xtest::caught_signal_line(SIGHUP), 1, 10s));
    ASSERT_TRUE(program.running()) << "SIGHUP ended the program";
    program.send(stop);
    EXPECT_TRUE(xtest::ended_cleanly(program.wait(prompt()), xtest::caught_signal_line(SIGHUP) +
                                                                 xtest::caught_signal_line(stop)));
  }
}

TEST(StartUp, StopEndsAProgramWhoseTargetLookupWaitsForTheServer) {
  const int query_tree = 15; // X_QueryTree: the lookup's first request that needs a reply
  for (int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(stop));
    xtest::Xvfb server(320, 240);
    xtest::Connection connection(server);
    unsigned long white = white_root(connection);
    xtest::XProxy proxy(server.display_name());
    proxy.hold_after_request(query_tree);
    xtest::Process program({shipped, "-display", proxy.display_name()});
    ASSERT_TRUE(xtest::wait_for_handlers(program, 10s)) << program.err();
    ASSERT_TRUE(xtest::eventually([&] { return proxy.requests_seen(query_tree) > 0; }, 10s))
        << "the program never asked for the root's children: " << program.err();

    program.send(stop);
    EXPECT_TRUE(xtest::ended_cleanly(program.wait(prompt()), xtest::caught_signal_line(stop)));
    EXPECT_FALSE(xtest::painted(connection, connection.root(), white)) << "something was left";
  }
}

} // namespace
