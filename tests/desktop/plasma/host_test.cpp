// SPDX-License-Identifier: MIT
// The host on KDE Plasma (kwin_wayland nested on an Xvfb, plasmashell): it refuses where
// Plasma's desktop would cover it, naming the wallpaper type, with status 2, on the Wayland
// route and the X one; it plays where the desktop is not Plasma's (a named X server, the
// screen saver's window), with --ignore-plasma, and on kwin without plasmashell; and a
// session bus that never answers does not hold up its start.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_checks.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/plasma_session.h"
#include "support/xvfb.h"
#include "wayland/wayland_checks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Environment = std::map<std::string, std::optional<std::string>>;

std::vector<std::string> host_command(xtest::PlasmaSession &session,
                                      const std::vector<std::string> &arguments) {
  session.install(XPURSUIT_BINARY); // beside the host, which runs it from its own folder
  std::vector<std::string> command = {session.install(desktop_test::host_binary())};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// The session's environment with some variables changed.
xtest::ProcessOptions with(const xtest::PlasmaSession &session, const Environment &changes) {
  xtest::ProcessOptions options = session.client_options();
  for (const auto &[name, value] : changes)
    options.environment[name] = value;
  return options;
}

// The host's processes of the session still there: its private servers and their xpursuits,
// known by the session's runtime folder in their environment.
std::vector<std::string> scene_processes(const xtest::PlasmaSession &session) {
  std::vector<std::string> found;
  for (const auto &[pid, program] :
       xtest::programs_in_session(session.runtime_dir(), {"Xvfb", "xpursuit", "xpursuit-desktop"}))
    found.push_back(fs::path(program).filename().string() + " " + std::to_string(pid));
  return found;
}

// Whether the host's xpursuit runs and catches its stop signals: a SIGTERM to the host before
// then would end xpursuit by the signal, and the host with it, as xpursuit ended.
bool scene_plays(pid_t host) {
  for (const auto &[pid, state] : xtest::children_of_process(host)) {
    auto caught = xtest::signal_mask(pid, "SigCgt");
    if (state != 'Z' && wayland_test::process_name(pid) == "xpursuit" && caught &&
        (*caught & xtest::signal_bit(SIGTERM)) != 0)
      return true;
  }
  return false;
}

// ---- The refusal -------------------------------------------------------------------------

// How the host meets Plasma's desktop: through the Wayland compositor, or through the X
// server of an X session of Plasma.
struct RefusalCase {
  const char *name;
  bool x_session; // WAYLAND_DISPLAY unset, DISPLAY set: the X back end's turn
};

TEST(PlasmaHostTest, RefusesWherePlasmasDesktopRunsNamingTheWallpaperType) {
  xtest::PlasmaSession session({.nested = true});
  xtest::Xvfb x_server(640, 480);
  const RefusalCase cases[] = {{"the Wayland session", false}, {"an X session", true}};
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    Environment changes;
    if (c.x_session)
      changes = {{"WAYLAND_DISPLAY", std::nullopt},
                 {"XDG_SESSION_TYPE", "x11"},
                 {"DISPLAY", x_server.display_name()}};
    xtest::ProcessResult result =
        xtest::run(session.as_user(host_command(session, {})), with(session, changes), 20s);
    EXPECT_TRUE(result.exited && result.exit_status == 2) << xtest::describe(result);
    EXPECT_EQ(result.out, "");
    for (const char *words :
         {"Plasma's desktop runs here", "x11.xpursuit.wallpaper",
          "Desktop and Wallpaper > Wallpaper type", "scripts/run", "--ignore-plasma"})
      EXPECT_NE(result.err.find(words), std::string::npos)
          << "no \"" << words << "\" in: " << result.err;
    // Refused before anything started: no private server, no xpursuit, nothing on the X
    // server.
    EXPECT_EQ(scene_processes(session), std::vector<std::string>{});
    xtest::Connection x(x_server);
    EXPECT_EQ(desktop_test::root_children(x).size(), 0u);
  }
}

// ---- Where the host plays all the same -----------------------------------------------------

TEST(PlasmaHostTest, PlaysWhereTheDesktopIsNotPlasmasOrWhenAskedAnyway) {
  xtest::PlasmaSession session({.nested = true});
  xtest::Xvfb x_server(640, 480);
  xtest::Connection x(x_server);
  // xscreensaver's window, as xscreensaver 6 names it to its hacks.
  Window saver = XCreateSimpleWindow(x, x.root(), 0, 0, 640, 480, 0, 0, 0);
  XMapWindow(x, saver);
  XSync(x, False);
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    Environment changes;
  };
  const Environment x_session = {{"WAYLAND_DISPLAY", std::nullopt},
                                 {"XDG_SESSION_TYPE", "x11"},
                                 {"DISPLAY", x_server.display_name()}};
  Environment saver_session = x_session;
  saver_session["XSCREENSAVER_WINDOW"] = std::to_string(saver);
  const Case cases[] = {
      {"an X server named with -display", {"-display", x_server.display_name()}, {}},
      {"xscreensaver's window", {}, saver_session},
      {"an X session with --ignore-plasma", {"--ignore-plasma"}, x_session},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    xtest::Process process(session.as_user(host_command(session, c.arguments)),
                           with(session, c.changes));
    bool started = xtest::eventually(
        [&] {
          return !process.running() || wayland_test::children_named(process.pid(), "xpursuit") > 0;
        },
        20s, 20ms);
    ASSERT_TRUE(started && process.running()) << "the host did not play: " << process.err() << "\n"
                                              << session.logs();
    process.send(SIGTERM);
    xtest::ProcessResult ended = process.wait(20s);
    EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
  }
}

// ---- The layer ---------------------------------------------------------------------------

// The pixels of a band of two pictures of one size that differ.
int differing_in(const xtest::Image &screen, const xtest::Screenshot &scene, int first, int end) {
  int count = 0;
  for (int y = first; y < end; ++y)
    for (int x = 0; x < scene.width; ++x)
      count += (screen.at(x, y) & 0xffffff) != scene.at(x, y);
  return count;
}

struct LayerCase {
  const char *name;
  bool plasmashell;
  std::vector<std::string> arguments;
};

void PrintTo(const LayerCase &c, std::ostream *out) {
  *out << c.name;
}

class PlasmaLayerTest : public testing::TestWithParam<LayerCase> {};

// The scene on kwin's screen is the private server's: between the crowds, where only the
// sprites move, the two pictures agree but for what the sprites covered between the looks.
TEST_P(PlasmaLayerTest, PlaysAsTheCompositorsWallpaper) {
  const LayerCase &c = GetParam();
  xtest::PlasmaSession session({.nested = true, .plasmashell = c.plasmashell});
  xtest::Process host(session.as_user(host_command(session, c.arguments)),
                      session.client_options());
  std::vector<wayland_test::PrivateServer> servers;
  bool started = xtest::eventually(
      [&] {
        servers = wayland_test::private_servers_of(host.pid());
        return (!servers.empty() && scene_plays(host.pid())) || !host.running();
      },
      20s, 20ms);
  ASSERT_TRUE(started && !servers.empty()) << host.err() << "\n" << session.logs();
  Display *scene = wayland_test::open_private(servers.front());
  ASSERT_NE(scene, nullptr);
  const desktop_test::Rows band = desktop_test::crowd_free_rows(session.screen_height());
  int last = -1;
  bool shown = xtest::eventually(
      [&] {
        xtest::Image screen = session.screen();
        xtest::Screenshot private_screen = wayland_test::private_screen(scene);
        if (private_screen.width != screen.width || private_screen.height != screen.height)
          return false;
        last = differing_in(screen, private_screen, band.first, band.end);
        return last <= 2 * desktop_test::sprite_pixel_bound();
      },
      30s, 200ms);
  XCloseDisplay(scene);
  EXPECT_TRUE(shown) << last << " pixels between the crowds differ from the scene's\n"
                     << host.err() << "\n"
                     << session.logs();
  xtest::Image before = session.screen();
  EXPECT_TRUE(
      xtest::eventually([&] { return session.screen().pixels != before.pixels; }, 10s, 100ms))
      << "the scene does not move";
  host.send(SIGTERM);
  xtest::ProcessResult ended = host.wait(20s);
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
}

INSTANTIATE_TEST_SUITE_P(
    Kwin, PlasmaLayerTest,
    testing::Values(LayerCase{"plasmashell, --ignore-plasma", true, {"--ignore-plasma"}},
                    LayerCase{"kwin alone", false, {}}),
    [](const testing::TestParamInfo<LayerCase> &info) {
      return info.param.plasmashell ? "IgnorePlasma" : "KwinAlone";
    });

// ---- A bus that never answers ------------------------------------------------------------

// A session bus that takes connections and never says a word: the host's question times out
// and it plays on, on the X server.
TEST(PlasmaHostTest, StartsDespiteABusThatNeverAnswers) {
  char folder_pattern[] = "/tmp/xpursuit-silent-bus.XXXXXX";
  ASSERT_NE(mkdtemp(folder_pattern), nullptr);
  const std::string folder = folder_pattern;
  const std::string path = folder + "/bus";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  xtest::Xvfb x_server(640, 480);
  xtest::ProcessOptions options;
  options.environment = {{"WAYLAND_DISPLAY", std::nullopt},
                         {"XDG_SESSION_TYPE", std::nullopt},
                         {"XSCREENSAVER_WINDOW", std::nullopt},
                         {"DISPLAY", x_server.display_name()},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path}};
  xtest::Process host({desktop_test::host_binary()}, options);
  bool started =
      xtest::eventually([&] { return !host.running() || scene_plays(host.pid()); }, 20s, 20ms);
  EXPECT_TRUE(started && host.running()) << host.err();
  host.send(SIGTERM);
  xtest::ProcessResult ended = host.wait(20s);
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
  close(listener);
  fs::remove_all(folder);
}

} // namespace
