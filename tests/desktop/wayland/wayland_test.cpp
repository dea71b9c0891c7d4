// SPDX-License-Identifier: MIT
// The host as the wallpaper of real headless Wayland compositors: sway and phoc show the
// chase, weston (no layer shell) gets the refusal; what shows, what runs, what is left.
//
// Xlib's macros (None, Bool, Status) would break GoogleTest's headers: Xlib comes second.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "desktop_checks.h"
#include "host_settings.h"
#include "settings.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/wayland_session.h"
#include "wayland/wayland_checks.h"

namespace {

using namespace std::chrono_literals;
using wayland_test::alive;
using wayland_test::differing;
using wayland_test::install_host;
using wayland_test::lock_file;
using wayland_test::open_private;
using wayland_test::plays_on;
using wayland_test::private_screen;
using wayland_test::process_name;
using wayland_test::rgb_of_name;
using wayland_test::Running;
using wayland_test::start_host;
using wayland_test::state_of;
using xtest::Screenshot;
using xtest::WaylandCompositor;
using xtest::WaylandSession;

namespace fs = std::filesystem;

// Where sway's configuration puts the floating foot window (tests/support/wayland_session.cpp).
constexpr desktop_test::Rows foot_rows = {200, 320};
constexpr desktop_test::Rows foot_columns = {400, 600};

bool in_foot(int x, int y) {
  return x >= foot_columns.first && x < foot_columns.end && y >= foot_rows.first &&
         y < foot_rows.end;
}

// ---- What the output shows ---------------------------------------------------------------

// A wallpaper of the output's size in colours none of the scene's: a gradient of dull
// blues. At the output's size "fill" leaves every pixel as it is.
Screenshot gradient(int width, int height) {
  Screenshot picture{width, height, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture.pixels.push_back(uint32_t(40 + x * 80 / width) << 16 |
                               uint32_t(60 + y * 70 / height) << 8 | uint32_t(120 + (x + y) % 50));
  return picture;
}

// The scene's colours on the private server (xpursuit's own allocation there), and what
// the output shows where no sprite is.
struct Expected {
  desktop_test::SceneColours colours;
  Screenshot reference;
  bool scene(uint32_t pixel) const { return colours.contains(pixel); }
};

Expected expected_picture(Display *display, const Screenshot *wallpaper, const Screenshot &before,
                          bool foot) {
  Expected expected;
  expected.colours = desktop_test::scene_colours(display);
  for (unsigned long &pixel : expected.colours.palette)
    pixel &= 0xffffff;
  expected.colours.background &= 0xffffff;
  // A build whose xpursuit sets its own background paints the root in it.
  uint32_t solid = expected.colours.has_background
                       ? uint32_t(expected.colours.background)
                       : rgb_of_name(display, XPURSUIT_DESKTOP_BACKGROUND, 0xffffff);
  expected.reference = before;
  for (int y = 0; y < before.height; ++y)
    for (int x = 0; x < before.width; ++x) {
      if (foot && in_foot(x, y))
        continue;
      size_t at = size_t(y) * size_t(before.width) + size_t(x);
      expected.reference.pixels[at] =
          wallpaper != nullptr && !expected.colours.has_background ? wallpaper->pixels[at] : solid;
    }
  return expected;
}

struct Sample {
  int scene_pixels = 0; // unlike the reference, in the scene's colours
  int road_changes = 0; // unlike the reference, on the road
  int foreign = 0;      // unlike the reference, in no colour of the scene
  int foot_changes = 0; // unlike before, in the foot window
  std::string first_foreign;
};

Sample compare(const Screenshot &now, const Expected &expected, const Screenshot &before,
               bool foot) {
  Sample sample;
  const desktop_test::Rows road = desktop_test::road_rows(now.height);
  for (int y = 0; y < now.height; ++y)
    for (int x = 0; x < now.width; ++x) {
      uint32_t pixel = now.at(x, y);
      if (foot && in_foot(x, y)) {
        sample.foot_changes += pixel != before.at(x, y);
        continue;
      }
      if (pixel == expected.reference.at(x, y))
        continue;
      sample.road_changes += y >= road.first && y < road.end;
      if (expected.scene(pixel)) {
        ++sample.scene_pixels;
      } else if (sample.foreign++ == 0) {
        std::ostringstream where;
        where << std::hex << "0x" << pixel << " at " << std::dec << x << "," << y << " (expected 0x"
              << std::hex << expected.reference.at(x, y) << ")";
        sample.first_foreign = where.str();
      }
    }
  return sample;
}

// Two screenshots in a row alike: the output as it stays.
Screenshot settled(WaylandSession &session) {
  Screenshot last = session.screenshot();
  xtest::eventually(
      [&] {
        Screenshot now = session.screenshot();
        bool same = now.pixels == last.pixels;
        last = now;
        return same;
      },
      10s, 100ms);
  return last;
}

// ---- The session and the host in it ----------------------------------------------------

// Waits until the output shows the scene: pixels in its colours unlike the reference, no
// more of the road than the sprites cover.
testing::AssertionResult scene_shows(WaylandSession &session, const Expected &expected,
                                     const Screenshot &before, bool foot) {
  Sample last;
  bool shown = xtest::eventually(
      [&] {
        last = compare(session.screenshot(), expected, before, foot);
        return last.scene_pixels > 500 && last.road_changes <= desktop_test::sprite_pixel_bound();
      },
      15s, 100ms);
  if (shown)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "no scene: " << last.scene_pixels << " scene pixels, "
                                     << last.road_changes << " road changes\n"
                                     << session.logs();
}

std::string foot_path() {
  return "foot";
}

// ---- The chase as the wallpaper ---------------------------------------------------------

struct WallpaperCase {
  const char *name;
  WaylandCompositor compositor;
  bool wallpaper; // --wallpaper FILE, else the build's colour
  bool foot;      // a floating foot window over the road (sway's configuration places it)
};

void PrintTo(const WallpaperCase &c, std::ostream *out) {
  *out << c.name;
}

// The host on one compositor, in cases that each start from a fresh session: the foot window
// first where the case has one, the output as it was, and the host started over the
// wallpaper, its scene shown. Each case ends with --stop, which leaves the output as it was
// and nothing running.
class WaylandWallpaper : public testing::TestWithParam<WallpaperCase> {
protected:
  WaylandWallpaper()
      : c(GetParam()), session({c.compositor}), width(session.options().width),
        height(session.options().height), wallpaper(gradient(width, height)) {}

  void SetUp() override {
    if (c.foot) {
      session.launch("foot", {foot_path()});
      ASSERT_TRUE(xtest::eventually(
          [&] {
            Screenshot now = session.screenshot();
            return now.at(foot_columns.first + 20, foot_rows.first + 20) !=
                   now.at(foot_columns.first - 20, foot_rows.first - 20);
          },
          10s, 100ms))
          << c.name << ": foot shows no window\n"
          << session.logs();
    }
    before = settled(session);
    std::vector<std::string> arguments;
    if (c.wallpaper) {
      std::string file = session.writable_file("wallpaper.ppm");
      xtest::write_ppm(file, wallpaper);
      arguments = {"--wallpaper", file};
    }
    running = start_host(session, arguments);
    display.reset(open_private(running.server));
    ASSERT_NE(display, nullptr) << c.name
                                << ": the cookie opens no connection to the private server";
    expected = expected_picture(display.get(), c.wallpaper ? &wallpaper : nullptr, before, c.foot);
    ASSERT_TRUE(scene_shows(session, expected, before, c.foot)) << c.name;
  }

  // --stop: xpursuit ends cleanly, then the rest; the output is as before.
  void stop_and_check() {
    display.reset();
    xtest::ProcessResult stop =
        session.run({install_host(session), "--stop"}, desktop_test::stop_command_timeout);
    EXPECT_TRUE(stop.exited && stop.exit_status == 0) << c.name << ": " << xtest::describe(stop);
    std::optional<int> status = session.wait_for_end(running.host);
    if (!status) {
      ADD_FAILURE() << c.name << ": the host did not end";
      return;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << c.name << ": wait status " << *status << "\n"
        << session.logs();
    for (pid_t pid : {running.server.xvfb, running.server.xpursuit})
      EXPECT_FALSE(alive(pid)) << c.name << ": process " << pid << " still runs";
    EXPECT_FALSE(fs::exists(running.server.directory)) << c.name << ": the private directory stays";
    EXPECT_FALSE(fs::exists(lock_file(session))) << c.name << ": the lock file stays";
    Screenshot after;
    EXPECT_TRUE(xtest::eventually(
        [&] {
          after = session.screenshot();
          return after.pixels == before.pixels;
        },
        20s, 100ms))
        << c.name << ": " << differing(after, before) << " pixels unlike before the start";
  }

  struct CloseDisplay {
    void operator()(Display *d) const { XCloseDisplay(d); }
  };

  const WallpaperCase &c;
  WaylandSession session;
  const int width, height;
  const Screenshot wallpaper; // what --wallpaper is given, where the case gives it
  Screenshot before;          // the output before the host
  Running running;
  std::unique_ptr<Display, CloseDisplay> display; // the private server, with the cookie
  Expected expected;
};

// The scene moves, leaves no trails on the road, draws nothing of another colour and never
// over the client's window.
TEST_P(WaylandWallpaper, TheSceneMovesWithoutTrailsAndLeavesTheClientAlone) {
  Screenshot previous = session.screenshot();
  int moves = 0, samples = 8;
  for (int i = 0; i < samples; ++i) {
    xtest::pause_for(120ms);
    Screenshot now = session.screenshot();
    Sample sample = compare(now, expected, before, c.foot);
    moves += now.pixels != previous.pixels;
    previous = now;
    EXPECT_LE(sample.road_changes, desktop_test::sprite_pixel_bound())
        << c.name << ": trails on the road, sample " << i;
    EXPECT_EQ(sample.foreign, 0) << c.name
                                 << ": not the scene nor the wallpaper: " << sample.first_foreign;
    EXPECT_EQ(sample.foot_changes, 0) << c.name << ": the foot window changed, sample " << i;
  }
  EXPECT_GE(moves, samples - 2) << c.name << ": the scene stands still";
  stop_and_check();
}

// With xpursuit held still, the output shows the private screen exactly.
TEST_P(WaylandWallpaper, TheOutputIsThePrivateScreenPixelForPixel) {
  kill(running.server.xpursuit, SIGSTOP);
  int mismatch = -1;
  bool same = xtest::eventually(
      [&] {
        Screenshot shown = session.screenshot(), drawn = private_screen(display.get());
        mismatch = 0;
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x)
            mismatch += !(c.foot && in_foot(x, y)) && shown.at(x, y) != drawn.at(x, y);
        return mismatch == 0;
      },
      20s, 100ms);
  kill(running.server.xpursuit, SIGCONT);
  EXPECT_TRUE(same) << c.name << ": " << mismatch << " pixels unlike the private screen";
  stop_and_check();
}

// Only the cookie opens the private server, even to root on the same machine; the cookie's
// file and the private folder are the host's alone.
TEST_P(WaylandWallpaper, OnlyTheCookieOpensThePrivateServer) {
  xtest::ProcessOptions no_cookie;
  no_cookie.environment = {{"XAUTHORITY", session.folder() + "/no-such-file"}};
  xtest::ProcessResult refused =
      xtest::run({"xdpyinfo", "-display", running.server.display}, no_cookie);
  EXPECT_TRUE(refused.exited && refused.exit_status != 0)
      << c.name << ": a client without the cookie got in: " << xtest::describe(refused);
  xtest::ProcessOptions cookie;
  cookie.environment = {{"XAUTHORITY", running.server.auth_file}};
  xtest::ProcessResult admitted =
      xtest::run({"xdpyinfo", "-display", running.server.display}, cookie);
  EXPECT_TRUE(admitted.exited && admitted.exit_status == 0)
      << c.name << ": the cookie was refused: " << xtest::describe(admitted);
  struct stat auth = {}, folder = {};
  EXPECT_EQ(stat(running.server.auth_file.c_str(), &auth), 0) << c.name;
  EXPECT_EQ(stat(running.server.directory.c_str(), &folder), 0) << c.name;
  EXPECT_EQ(auth.st_mode & 0777, 0600u) << c.name;
  EXPECT_EQ(folder.st_mode & 0777, 0700u) << c.name;
  stop_and_check();
}

// One host per display: a second one is refused and says why.
TEST_P(WaylandWallpaper, ASecondHostIsRefused) {
  xtest::ProcessResult second = session.run({install_host(session)}, 30s);
  EXPECT_TRUE(second.exited && second.exit_status == 1)
      << c.name << ": " << xtest::describe(second);
  EXPECT_NE(second.err.find("already running"), std::string::npos) << c.name << ": " << second.err;
  stop_and_check();
}

const WallpaperCase wallpaper_cases[] = {
    {"sway_wallpaper_and_foot", WaylandCompositor::sway, true, true},
    {"phoc_plain_colour", WaylandCompositor::phoc, false, false},
};

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandWallpaper, testing::ValuesIn(wallpaper_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Hidden -------------------------------------------------------------------------------

// While a fullscreen window covers the output, sway asks the background for no frames:
// xpursuit is stopped (its /proc state T), and goes on once the window leaves fullscreen;
// the host stops cleanly afterwards. (An output going away, which closes the surface, can't
// be had here: sway 1.7's headless outputs fail to be disabled and can't be unplugged.)
TEST(WaylandHidden, StoppedUnderFullscreenAndContinuedAfter) {
  WaylandSession session({WaylandCompositor::sway});
  pid_t foot = session.launch("foot", {foot_path()});
  ASSERT_TRUE(xtest::eventually(
      [&] {
        return session.swaymsg({"-t", "get_tree"}).find("\"foot\"") != std::string::npos;
      },
      10s, 100ms))
      << session.logs();
  Running running = start_host(session);
  const pid_t xpursuit = running.server.xpursuit;
  // A frame later than the host's patience on a loaded machine may pause xpursuit for a
  // moment: its state is waited for, never read once.
  auto stopped = [&] { return state_of(xpursuit) == 'T'; };
  auto going = [&] { return state_of(xpursuit) != 'T' && alive(xpursuit); };
  EXPECT_TRUE(xtest::eventually(going, 10s)) << "xpursuit stopped while shown";
  session.swaymsg({"[app_id=foot]", "fullscreen", "enable"});
  EXPECT_TRUE(xtest::eventually(stopped, 10s))
      << "xpursuit runs under a fullscreen window (state " << state_of(xpursuit) << ")";
  session.swaymsg({"[app_id=foot]", "fullscreen", "disable"});
  EXPECT_TRUE(xtest::eventually(going, 10s)) << "xpursuit not continued after fullscreen";
  EXPECT_TRUE(plays_on(session, "HEADLESS-1")) << "the scene stands still after fullscreen";

  EXPECT_TRUE(session.running(running.host)) << session.logs();
  EXPECT_EQ(session.end(running.host), 0) << "no clean stop after fullscreen\n" << session.logs();
  EXPECT_FALSE(alive(xpursuit));
  session.end(foot);
}

// ---- Killed ----------------------------------------------------------------------------------

// SIGKILL of the host leaves no process running (its children die with it, a stopped
// xpursuit too), and the next host clears the private directory it left.
TEST(WaylandKilled, LeavesNoProcessAndTheNextHostClearsTheRest) {
  WaylandSession session({WaylandCompositor::sway});
  Running first = start_host(session);
  kill(first.server.xpursuit, SIGSTOP); // as the host leaves it while hidden
  kill(first.host, SIGKILL);
  session.wait_for_end(first.host);
  for (pid_t pid : {first.server.xvfb, first.server.xpursuit})
    EXPECT_TRUE(xtest::eventually([&] { return !alive(pid); }, 10s))
        << "process " << pid << " (" << process_name(pid) << ") outlived the host";
  Running second = start_host(session);
  EXPECT_FALSE(fs::exists(first.server.directory)) << "the killed host's directory stays";
  // A SIGTERM before xpursuit's handlers are in place would end it by the signal.
  EXPECT_TRUE(xtest::eventually(
      [&] {
        auto caught = xtest::signal_mask(second.server.xpursuit, "SigCgt");
        return caught && (*caught & xtest::signal_bit(SIGTERM)) != 0;
      },
      10s));
  EXPECT_NE(second.server.directory, first.server.directory);
  EXPECT_EQ(session.end(second.host), 0) << session.logs(); // SIGTERM: a clean stop
  EXPECT_FALSE(fs::exists(second.server.directory));
}

// ---- Compositors without the layer shell -------------------------------------------------

// weston has no layer shell, and the session no Xwayland: the host says so at once, naming
// both routes, and leaves nothing. --needed says needed; --stop finds nothing to stop.
TEST(WaylandRefusal, WestonGetsTheRefusalAndNothingIsLeft) {
  WaylandSession session({WaylandCompositor::weston});
  const std::string host = install_host(session);
  auto runtime_entries = [&] {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(session.runtime_dir()))
      names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> before = runtime_entries();
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    int status;
    const char *out;  // a text stdout holds, "" for nothing at all
    const char *err1; // a text stderr holds, "" for nothing at all
    const char *err2; // a second text stderr holds, "" for none
  };
  const Case cases[] = {
      {"run", {}, 1, "", "no layer shell (zwlr_layer_shell_v1)", "no X server (DISPLAY"},
      {"needed", {"--needed"}, 0, "it has no layer shell (zwlr_layer_shell_v1)", "", ""},
      {"stop", {"--stop"}, 1, "", "no xpursuit-desktop is running", ""},
  };
  for (const Case &c : cases) {
    std::vector<std::string> command = {host};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    xtest::ProcessResult result = session.run(command);
    EXPECT_TRUE(result.exited && result.exit_status == c.status)
        << c.name << ": " << xtest::describe(result);
    if (c.out[0] == '\0') {
      EXPECT_EQ(result.out, "") << c.name;
    } else {
      EXPECT_NE(result.out.find(c.out), std::string::npos) << c.name << ": " << result.out;
    }
    if (c.err1[0] == '\0') {
      EXPECT_EQ(result.err, "") << c.name;
    } else {
      EXPECT_NE(result.err.find(c.err1), std::string::npos) << c.name << ": " << result.err;
    }
    EXPECT_NE(result.err.find(c.err2), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(runtime_entries(), before) << c.name << ": something was left in the runtime folder";
  }
  for (auto [pid, state] : xtest::children_of_process(getpid()))
    EXPECT_TRUE(state == 'Z' || (process_name(pid) != "Xvfb" && process_name(pid) != "xpursuit"))
        << "left running: " << pid << " " << process_name(pid);
}

} // namespace
