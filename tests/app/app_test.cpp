// The program as a process: connection failures, the command line, signals, the target
// window, the background and the shutdown clear, on private Xvfb servers.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pixels.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

// Far above the numbers -displayfd hands out, so no server of this suite sits there.
const std::string dead_display = ":4095";

bool something_listens_on(const std::string &display) {
  std::string socket_path = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
  std::ifstream sockets("/proc/net/unix");
  for (std::string line; std::getline(sockets, line);)
    if (line.ends_with(socket_path))
      return true;
  return false;
}

// Polls until the condition holds; false if it never did within the timeout.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// True once the process catches SIGHUP, SIGINT and SIGTERM: the program has installed its
// handlers (the test process that forked it catches none of them).
bool catches_its_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:"))
      continue;
    unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
    unsigned long long wanted = 1ULL << (SIGHUP - 1) | 1ULL << (SIGINT - 1) | 1ULL << (SIGTERM - 1);
    return (caught & wanted) == wanted;
  }
  return false;
}

// Waits until the program has installed its signal handlers; false if it ended first.
bool ready_for_signals(xtest::Process &program) {
  bool ready = false;
  eventually([&] {
    ready = catches_its_signals(program.pid());
    return ready || !program.running();
  });
  return ready;
}

// Something other than `pixel` shows in (x, y, width, height) of the window.
bool painted(Display *display, Window window, unsigned long pixel, int x = 0, int y = 0,
             int width = 1 << 15, int height = 1 << 15) {
  return xtest::read_image(display, window, x, y, width, height).count_other_than(pixel) > 0;
}

// Waits until the program has painted something other than `pixel` on the window; false
// if it never did, or ended first.
bool paints(xtest::Process &program, Display *display, Window window, unsigned long pixel,
            int x = 0, int y = 0, int width = 1 << 15, int height = 1 << 15) {
  bool seen = false;
  eventually([&] {
    seen = painted(display, window, pixel, x, y, width, height);
    return seen || !program.running();
  });
  return seen;
}

// The scene goes on: the window's pixels change from what they are now.
bool keeps_animating(Display *display, Window window) {
  std::vector<unsigned long> before = xtest::read_image(display, window).pixels;
  return eventually([&] { return xtest::read_image(display, window).pixels != before; });
}

std::string signal_line(int signal_number) {
  return "Caught Signal [" + std::to_string(signal_number) + "]\n";
}

Window make_window(Display *display, Window parent, int x, int y, int width, int height,
                   unsigned long background) {
  return XCreateSimpleWindow(display, parent, x, y, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 0, 0, background);
}

void name_vroot(Display *display, Window carrier, Window vroot) {
  long id = static_cast<long>(vroot);
  XChangeProperty(display, carrier, XInternAtom(display, "__SWM_VROOT", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char *>(&id), 1);
}

TEST(CannotConnect, NamesTheDisplayOnStderrAndExitsOne) {
  ASSERT_FALSE(something_listens_on(dead_display)) << dead_display << " must have no server";
  xtest::Xvfb server(64, 64);
  const std::string live = server.display_name();
  const std::string binary = XPURSUIT_BINARY;
  const std::string directory = binary.substr(0, binary.rfind('/'));
  const std::string unix_dead = "unix" + dead_display;
  const struct {
    const char *name;
    std::vector<std::string> argv; // argv[0] is what the message must start with
    std::optional<std::string> display_env;
    std::string shown;
    bool from_directory; // run as "./xpursuit" from the binary's directory
  } cases[] = {
      {"-display dead, DISPLAY live",
       {binary, "-display", dead_display},
       live,
       dead_display,
       false},
      {"-display unix:dead, DISPLAY live", {binary, "-display", unix_dead}, live, unix_dead, false},
      {"-display dead, DISPLAY unset", {binary, "-display", dead_display}, {}, dead_display, false},
      {"no option, DISPLAY unset", {binary}, {}, "(default)", false},
      {"no option, DISPLAY dead", {binary}, dead_display, dead_display, false},
      {"invoked as ./xpursuit", {"./xpursuit"}, {}, "(default)", true},
  };
  for (const auto &c : cases) {
    xtest::ProcessOptions options;
    options.environment["DISPLAY"] = c.display_env;
    if (c.from_directory)
      options.wrapper = {"env", "-C", directory};
    auto result = xtest::run(c.argv, options);
    EXPECT_TRUE(result.exited) << c.name << ": signal " << result.term_signal;
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.err, c.argv[0] + ": cannot connect to X server " + c.shown + "\n") << c.name;
    EXPECT_EQ(result.out, "") << c.name;
  }
}

TEST(CommandLine, TheLastDisplayOptionCountsAndOtherArgumentsAreIgnored) {
  ASSERT_FALSE(something_listens_on(dead_display)) << dead_display << " must have no server";
  xtest::Xvfb server(320, 240);
  xtest::Connection connection(server);
  unsigned long background = WhitePixel(connection.get(), 0);
  xtest::set_background(connection, connection.root(), background);
  const std::string live = server.display_name();
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::optional<std::string> display_env;
    std::optional<std::string> refused; // the display named in the failure; none: runs on live
  } cases[] = {
      {"-display dead -display live", {"-display", dead_display, "-display", live}, {}, {}},
      {"-display live -display dead",
       {"-display", live, "-display", dead_display},
       {},
       dead_display},
      {"trailing -display, DISPLAY live", {"-display", dead_display, "-display"}, live, {}},
      {"trailing -display, DISPLAY unset", {"-display", live, "-display"}, {}, "(default)"},
      {"trailing -display, DISPLAY dead",
       {"-display", live, "-display"},
       dead_display,
       dead_display},
      {"-display takes the next argument whatever it is",
       {"-display", "-display", live},
       live,
       "-display"},
      {"other arguments ignored",
       {"-geometry", "10x10", "-Display", dead_display, "--display", dead_display,
        "-display=" + dead_display, "-d", dead_display, dead_display, ""},
       live,
       {}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {XPURSUIT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    xtest::ProcessOptions options;
    options.environment["DISPLAY"] = c.display_env;
    xtest::Process program(argv, options);
    if (c.refused) {
      auto result = program.wait();
      EXPECT_TRUE(result.exited && result.exit_status == 1)
          << c.name << ": status " << result.exit_status << ", signal " << result.term_signal;
      EXPECT_EQ(result.err, argv[0] + ": cannot connect to X server " + *c.refused + "\n")
          << c.name;
      continue;
    }
    EXPECT_TRUE(paints(program, connection, connection.root(), background))
        << c.name << ": nothing painted on " << live << "; stderr: " << program.err();
    EXPECT_TRUE(ready_for_signals(program)) << c.name;
    program.send(SIGTERM);
    auto result = program.wait();
    EXPECT_TRUE(result.exited && result.exit_status == 0)
        << c.name << ": status " << result.exit_status << ", signal " << result.term_signal;
    EXPECT_EQ(result.out, signal_line(SIGTERM)) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
}

TEST(Signals, HangupsAreReportedAndAStopSignalClearsTheTargetAndExitsZero) {
  xtest::Xvfb server(320, 240);
  xtest::Connection connection(server);
  unsigned long background = xtest::named_pixel(connection, "dark slate gray");
  for (int stop : {SIGTERM, SIGINT}) {
    std::string name = "stopped by " + std::to_string(stop);
    xtest::set_background(connection, connection.root(), background);
    xtest::Process program({XPURSUIT_BINARY, "-display", server.display_name()});
    ASSERT_TRUE(ready_for_signals(program)) << name;
    ASSERT_TRUE(paints(program, connection, connection.root(), background))
        << name << ": nothing painted; stderr: " << program.err();

    program.send(SIGHUP);
    EXPECT_TRUE(program.wait_for_stdout(signal_line(SIGHUP), 1)) << name << ": first SIGHUP";
    program.send(SIGHUP);
    EXPECT_TRUE(program.wait_for_stdout(signal_line(SIGHUP), 2)) << name << ": second SIGHUP";
    EXPECT_TRUE(keeps_animating(connection, connection.root())) << name << ": after SIGHUP";
    EXPECT_TRUE(program.running()) << name << ": after SIGHUP";

    program.send(stop);
    auto result = program.wait();
    EXPECT_TRUE(result.exited && result.exit_status == 0)
        << name << ": status " << result.exit_status << ", signal " << result.term_signal;
    EXPECT_EQ(result.out, signal_line(SIGHUP) + signal_line(SIGHUP) + signal_line(stop)) << name;
    EXPECT_EQ(result.err, "") << name;
    EXPECT_EQ(xtest::read_image(connection, connection.root()).count_other_than(background), 0)
        << name << ": the target was not cleared to its background at shutdown";
  }
}

// Keeps the server stopped while it lives, so a client blocks in XOpenDisplay.
class FrozenServer {
public:
  explicit FrozenServer(const xtest::Xvfb &server) : pid_(server.pid()) { kill(pid_, SIGSTOP); }
  ~FrozenServer() { thaw(); }
  FrozenServer(const FrozenServer &) = delete;
  FrozenServer &operator=(const FrozenServer &) = delete;
  void thaw() {
    if (pid_ > 0)
      kill(pid_, SIGCONT);
    pid_ = -1;
  }

private:
  pid_t pid_;
};

TEST(Signals, AStopSignalDuringStartUpStillEndsWithStatusZero) {
  xtest::Xvfb server(320, 240);
  xtest::Connection connection(server);
  unsigned long background = xtest::named_pixel(connection, "dark slate gray");
  for (int stop : {SIGTERM, SIGINT}) {
    std::string name = "stopped by " + std::to_string(stop);
    xtest::set_background(connection, connection.root(), background);
    // With the server stopped the program has its handlers but can't finish connecting: the
    // signal lands in start-up, and the frames begin only after it.
    FrozenServer frozen(server);
    xtest::Process program({XPURSUIT_BINARY, "-display", server.display_name()});
    ASSERT_TRUE(ready_for_signals(program)) << name;
    program.send(stop);
    EXPECT_TRUE(program.wait_for_stdout(signal_line(stop), 1, 5s)) << name;
    frozen.thaw();

    auto result = program.wait();
    EXPECT_TRUE(result.exited && result.exit_status == 0)
        << name << ": status " << result.exit_status << ", signal " << result.term_signal;
    EXPECT_EQ(result.out, signal_line(stop)) << name;
    EXPECT_EQ(result.err, "") << name;
    EXPECT_EQ(xtest::read_image(connection, connection.root()).count_other_than(background), 0)
        << name << ": the target was not cleared to its background";
  }
}

TEST(TargetWindow, AVirtualRootIsPaintedAndClearedInsteadOfTheRoot) {
  xtest::Xvfb server(640, 480);
  xtest::Connection connection(server);
  Display *display = connection;
  unsigned long root_background = BlackPixel(display, 0);
  unsigned long vroot_background = WhitePixel(display, 0);
  xtest::set_background(connection, connection.root(), root_background);
  // The virtual root covers all but a strip at the top, where only the root shows; the upper
  // crowd would surely reach that strip if the program painted on the root.
  const int strip = 64;
  Window carrier = make_window(display, connection.root(), 0, 0, 1, 1, 0);
  Window vroot =
      make_window(display, connection.root(), 0, strip, 640, 480 - strip, vroot_background);
  name_vroot(display, carrier, vroot);
  XMapWindow(display, vroot);
  XSync(display, False);

  xtest::Process program({XPURSUIT_BINARY, "-display", server.display_name()});
  EXPECT_TRUE(paints(program, display, vroot, vroot_background))
      << "nothing painted in the virtual root; stderr: " << program.err();
  EXPECT_TRUE(keeps_animating(display, vroot));
  EXPECT_FALSE(painted(display, connection.root(), root_background, 0, 0, 640, strip))
      << "painted on the root while running";
  ASSERT_TRUE(ready_for_signals(program));
  program.send(SIGTERM);
  auto result = program.wait();
  EXPECT_TRUE(result.exited && result.exit_status == 0)
      << "status " << result.exit_status << ", signal " << result.term_signal;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(painted(display, vroot, vroot_background))
      << "the virtual root was not cleared at shutdown";
  EXPECT_FALSE(painted(display, connection.root(), root_background, 0, 0, 640, strip))
      << "painted on the root";
}

TEST(Events, WindowsMappedOverTheTargetAreNeverPaintedAndTheProgramGoesOn) {
  xtest::Xvfb server(640, 480);
  xtest::Connection connection(server);
  Display *display = connection;
  unsigned long background = WhitePixel(display, 0);
  unsigned long cover_background = xtest::named_pixel(display, "dark slate gray");
  xtest::set_background(connection, connection.root(), background);
  // Over the upper crowd, which start-up paints under it.
  const int band = 64;
  Window cover = make_window(display, connection.root(), 0, 0, 640, band, cover_background);
  Window other = make_window(display, connection.root(), 200, 300, 100, 100, cover_background);
  XMapWindow(display, cover);
  XSync(display, False);

  xtest::Process program({XPURSUIT_BINARY, "-display", server.display_name()});
  ASSERT_TRUE(paints(program, display, connection.root(), background, 0, band, 640, 480 - band))
      << "nothing painted; stderr: " << program.err();
  EXPECT_EQ(xtest::read_image(display, cover).count_other_than(cover_background), 0)
      << "painted over a window lying on the target, at start-up";
  // Each unmap exposes the target; each map and unmap is a substructure notification on it.
  for (int i = 0; i < 20; ++i) {
    XUnmapWindow(display, cover);
    XMapWindow(display, other);
    XSync(display, False);
    std::this_thread::sleep_for(5ms);
    XMapWindow(display, cover);
    XUnmapWindow(display, other);
    XSync(display, False);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(keeps_animating(display, connection.root()));
  EXPECT_EQ(xtest::read_image(display, cover).count_other_than(cover_background), 0)
      << "painted over a window lying on the target, after mapping and unmapping";
  EXPECT_TRUE(program.running());

  ASSERT_TRUE(ready_for_signals(program));
  program.send(SIGTERM);
  auto result = program.wait();
  EXPECT_TRUE(result.exited && result.exit_status == 0)
      << "status " << result.exit_status << ", signal " << result.term_signal;
  EXPECT_EQ(result.out, signal_line(SIGTERM));
  EXPECT_EQ(result.err, "");
}

TEST(Background, IsAppliedAtStartUpOrLeftAloneAndStaysAfterTheRun) {
  const int width = 400, height = 600;
  // Rows below the lower crowd's reach (height / 2 + 227) and the helicopters' (height - 89):
  // in the first seconds of a run only the start-up clear can touch them.
  const int quiet_top = 540;
  xtest::Xvfb server(width, height);
  xtest::Connection connection(server);
  Display *display = connection;
  unsigned long own_background = xtest::named_pixel(display, "dark slate gray");
  unsigned long drawn = xtest::named_pixel(display, "orange");
  const struct {
    const char *name;
    const char *binary;
    bool sets_background;
    unsigned long background; // the target's during and after the run
  } cases[] = {
      {"\"none\"", XPURSUIT_BINARY, false, own_background},
      {"\"navy\"", XPURSUIT_BACKGROUND_BINARY, true, xtest::named_pixel(display, "navy")},
      {"unknown name", XPURSUIT_UNKNOWN_COLOURS_BINARY, true, WhitePixel(display, 0)},
  };
  GC gc = XCreateGC(display, connection.root(), 0, nullptr);
  XSetForeground(display, gc, drawn);
  for (const auto &c : cases) {
    // Drawn over the background without changing it: only a clear brings the background back.
    xtest::set_background(display, connection.root(), own_background);
    XFillRectangle(display, connection.root(), gc, 0, 0, width, height);
    XSync(display, False);

    xtest::Process program({c.binary, "-display", server.display_name()});
    EXPECT_TRUE(paints(program, display, connection.root(), drawn))
        << c.name << ": nothing painted; stderr: " << program.err();
    xtest::Image quiet =
        xtest::read_image(display, connection.root(), 0, quiet_top, width, height - quiet_top);
    unsigned long shown = c.sets_background ? c.background : drawn;
    EXPECT_EQ(quiet.count_other_than(shown), 0)
        << c.name
        << (c.sets_background ? ": the background was not shown at start-up"
                              : ": the target was cleared at start-up");

    ASSERT_TRUE(ready_for_signals(program)) << c.name;
    program.send(SIGTERM);
    auto result = program.wait();
    EXPECT_TRUE(result.exited && result.exit_status == 0)
        << c.name << ": status " << result.exit_status << ", signal " << result.term_signal;
    EXPECT_EQ(xtest::read_image(display, connection.root()).count_other_than(c.background), 0)
        << c.name << ": the target was not cleared to its background at shutdown";
    XClearWindow(display, connection.root());
    XSync(display, False);
    EXPECT_EQ(xtest::read_image(display, connection.root()).count_other_than(c.background), 0)
        << c.name << ": the background did not stay on the window after the run";
  }
  XFreeGC(display, gc);
}

} // namespace
