// SPDX-License-Identifier: MIT
// The host's own checks: its command line and refusals, and wallpapers it can't use as they are.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/x11/host.h"
#include "desktop_checks.h"
#include "host_settings.h"
#include "support/pixels.h"
#include "support/process.h"
#include "support/program.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop::x11;

const std::string host_binary = desktop_test::host_binary();
using desktop_test::root_children;

// ---- Command line and refusals ------------------------------------------------

struct RefusalCase {
  const char *name;
  std::vector<std::string> arguments; // after the binary; "{display}" becomes the server's
  std::map<std::string, std::optional<std::string>> environment;
  int status;
  const char *out; // a text stdout must hold, "" for nothing at all
  const char *err; // a text stderr must hold, "" for nothing at all
};

void PrintTo(const RefusalCase &c, std::ostream *out) {
  *out << c.name;
}

const char dead_window[] = "{dead window}";

class HostRefusals : public testing::TestWithParam<RefusalCase> {
protected:
  static void SetUpTestSuite() { server = new xtest::Xvfb(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static xtest::Xvfb *server;
};
xtest::Xvfb *HostRefusals::server = nullptr;

// A window id that existed once and is gone now.
std::string destroyed_window_id(Display *display) {
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(display, window);
  XSync(display, False);
  char text[32];
  snprintf(text, sizeof text, "0x%lx", window);
  return text;
}

TEST_P(HostRefusals, SaysWhyAndLeavesNothing) {
  const RefusalCase &c = GetParam();
  xtest::Connection connection(*server);
  std::vector<std::string> argv = {host_binary};
  for (const std::string &argument : c.arguments) {
    argv.push_back(argument == "{display}" ? server->display_name() : argument);
  }
  xtest::ProcessOptions options;
  options.environment = {{"DISPLAY", server->display_name()},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"XDG_SESSION_TYPE", std::nullopt},
                         {"XSCREENSAVER_WINDOW", std::nullopt}};
  for (const auto &[name, value] : c.environment) {
    options.environment[name] =
        value && *value == dead_window ? destroyed_window_id(connection) : value;
  }
  std::vector<Window> before = root_children(connection);
  xtest::ProcessResult result = xtest::run(argv, options, 10s);
  EXPECT_TRUE(result.exited && result.exit_status == c.status)
      << c.name << ": " << xtest::describe(result);
  if (c.out[0] == '\0') {
    EXPECT_EQ(result.out, "") << c.name;
  } else {
    EXPECT_NE(result.out.find(c.out), std::string::npos)
        << c.name << ": " << xtest::describe(result);
  }
  if (c.err[0] == '\0') {
    EXPECT_EQ(result.err, "") << c.name;
  } else {
    EXPECT_NE(result.err.find(c.err), std::string::npos)
        << c.name << ": " << xtest::describe(result);
  }
  EXPECT_EQ(root_children(connection), before) << c.name << ": a window was left on the root";
}

const RefusalCase refusal_cases[] = {
    {"help", {"--help"}, {}, 0, "usage: xpursuit-desktop [-display NAME]", ""},
    {"version", {"--version"}, {}, 0, "xpursuit-desktop " XPURSUIT_VERSION "\n", ""},
    {"unknown_option", {"-geometry", "10x10"}, {}, 2, "", "unknown option '-geometry'"},
    {"display_without_name", {"-display"}, {}, 2, "", "-display needs a display name"},
    // An X screen is one picture: a scene per monitor is for Wayland outputs only.
    {"each_output_under_x",
     {"--each-output", "-display", "{display}"},
     {},
     2,
     "",
     "--each-output is for Wayland compositors"},
    {"stop_with_nothing_running",
     {"--stop", "-display", "{display}"},
     {},
     1,
     "",
     "no xpursuit-desktop is running on display"},
    // WAYLAND_DISPLAY chooses the Wayland back end, which finds no compositor there.
    {"wayland_display",
     {},
     {{"WAYLAND_DISPLAY", "xpursuit-test-no-such-display"}},
     1,
     "",
     "cannot connect to the Wayland compositor on xpursuit-test-no-such-display"},
    {"wayland_session", {}, {{"XDG_SESSION_TYPE", "wayland"}}, 1, "", "WAYLAND_DISPLAY is not set"},
    {"dead_saver_window",
     {},
     {{"XSCREENSAVER_WINDOW", dead_window}},
     1,
     "",
     "which does not exist"},
    {"saver_window_not_an_id",
     {},
     {{"XSCREENSAVER_WINDOW", "0xnothing"}},
     1,
     "",
     "is not a window id"},
    {"needed_on_a_bare_root", {"--needed"}, {}, 1, "not needed: no compositing manager", ""},
    {"unreachable_display", {"-display", ":1999"}, {}, 1, "", "cannot connect to X server :1999"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostRefusals, testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Whether xpursuit has painted on the host's window: its upper crowd, drawn first thing,
// shows in the top rows in colours other than the background's. Its signal handlers are in
// place from then on, and a stop is a clean one.
bool scene_drawn(Display *display, const std::vector<unsigned long> &backgrounds) {
  xtest::Image top = xtest::read_image(display, DefaultRootWindow(display), 0, 0,
                                       DisplayWidth(display, DefaultScreen(display)), 36);
  int others = int(top.pixels.size());
  for (unsigned long pixel : backgrounds) {
    others -= top.count(pixel);
  }
  return others > 100;
}

// A second host on the same display refuses to start; --stop then ends the first, which
// exits with xpursuit's status 0 and takes its windows with it.
TEST(HostInstances, OneHostPerDisplayAndStopEndsIt) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  std::vector<Window> before = root_children(connection);
  xtest::Process first({host_binary, "-display", server.display_name()});
  ASSERT_TRUE(
      xtest::eventually([&] { return root_children(connection).size() >= before.size() + 2; }, 10s))
      << "no windows from the first host";
  xtest::ProcessResult second =
      xtest::run({host_binary, "-display", server.display_name()}, {}, 10s);
  EXPECT_TRUE(second.exited && second.exit_status == 1) << xtest::describe(second);
  EXPECT_NE(second.err.find("already running on display"), std::string::npos)
      << xtest::describe(second);
  EXPECT_TRUE(first.running()) << "the first host ended";
  const desktop_test::SceneColours colours = desktop_test::scene_colours(connection);
  std::vector<unsigned long> backgrounds = {
      xtest::named_pixel(connection, XPURSUIT_DESKTOP_BACKGROUND)};
  if (colours.has_background) {
    backgrounds.push_back(colours.background);
  }
  EXPECT_TRUE(xtest::eventually([&] { return scene_drawn(connection, backgrounds); }, 10s, 20ms))
      << "no scene";
  xtest::ProcessResult stop =
      xtest::run({host_binary, "--stop", "-display", server.display_name()}, {}, 15s);
  EXPECT_TRUE(stop.exited && stop.exit_status == 0) << xtest::describe(stop);
  xtest::ProcessResult ended = first.wait(10s);
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
  EXPECT_EQ(ended.out, xtest::caught_signal_line(SIGTERM)) << "xpursuit got the stop once";
  EXPECT_EQ(root_children(connection), before) << "a window was left on the root";
}

// ---- Wallpapers the host must convert or do without ----------------------------

// A Host record as set_up fills it for the background, on a connection of the test's own.
Host &host_on(Display *display) {
  static Host host; // the error handlers keep a pointer to it for the whole run
  host = Host();
  host.display = display;
  host.screen = DefaultScreen(display);
  host.root = DefaultRootWindow(display);
  host.width = DisplayWidth(display, host.screen);
  host.height = DisplayHeight(display, host.screen);
  install_error_handlers();
  host.atoms = intern_atoms(display, host.screen);
  return host;
}

// A pixmap of `depth`, w x h, every pixel `pixel`.
Pixmap filled_pixmap(Display *display, unsigned depth, unsigned w, unsigned h,
                     unsigned long pixel) {
  Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), w, h, depth);
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XSetForeground(display, gc, pixel);
  XFillRectangle(display, pixmap, gc, 0, 0, w, h);
  XFreeGC(display, gc);
  return pixmap;
}

struct WallpaperCase {
  const char *name;
  unsigned depth; // of the published pixmap; 0: the id names no pixmap at all
  unsigned width, height;
  unsigned long pixel;    // in the pixmap
  unsigned long expected; // in the copy, on the 24-bit root; 0 when no copy is expected
};

// The pixmap formats Xvfb offers on a 24-bit screen include 1, 8, 16 and 32 bits.
const WallpaperCase wallpaper_cases[] = {
    {"same_depth", 24, 1024, 768, 0x2060a0, 0x2060a0},
    {"same_depth_smaller_is_tiled", 24, 100, 70, 0x2060a0, 0x2060a0},
    {"argb_32_bits_converted", 32, 1024, 768, 0xff2060a0, 0x2060a0},
    {"rgb565_converted", 16, 640, 480, (4u << 11) | (24u << 5) | 20u, 0x2061a4},
    {"indexed_8_bits_unusable", 8, 64, 64, 7, 0},
    {"bitmap_unusable", 1, 64, 64, 1, 0},
    {"no_pixmap_at_all", 0, 0, 0, 0, 0},
};

TEST(HostWallpaper, CopiesConvertsOrFallsBack) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  Host &host = host_on(connection);
  for (const WallpaperCase &c : wallpaper_cases) {
    Pixmap source = c.depth != 0 ? filled_pixmap(connection, c.depth, c.width, c.height, c.pixel)
                                 : XCreatePixmap(connection, host.root, 1, 1, 24);
    if (c.depth == 0) {
      XFreePixmap(connection, source); // its id names nothing now
    }
    XSync(connection, False);
    OwnedPixmap copy = copy_wallpaper(host, source);
    if (c.expected == 0) {
      EXPECT_EQ(copy.get(), None) << c.name;
    } else {
      ASSERT_NE(copy.get(), None) << c.name;
      xtest::Image image = xtest::read_image(connection, copy.get());
      EXPECT_EQ(image.width, host.width) << c.name;
      EXPECT_EQ(image.height, host.height) << c.name;
      EXPECT_EQ(image.count_other_than(c.expected), 0)
          << c.name << ": pixel (0, 0) is 0x" << std::hex << image.at(0, 0);
    }
    if (c.depth != 0) {
      XFreePixmap(connection, source);
    }
  }
}

// The host, run on a root whose _XROOTPMAP_ID names a 32-bit pixmap (as xfdesktop
// publishes it) or nothing at all (the pixmap of a desktop program that ended), paints D
// with the converted wallpaper, the setter's ESETROOT_PMAP_ID still alive, or the solid
// colour, and ends cleanly.
TEST(HostWallpaper, RunsOnUnusableOrDeepWallpaper) {
  struct Case {
    const char *name;
    bool deep;     // _XROOTPMAP_ID: a 32-bit pixmap; else an id that names no pixmap
    bool esetroot; // ESETROOT_PMAP_ID names a live 24-bit pixmap
  } cases[] = {{"argb_pixmap", true, false},
               {"dead_pixmap", false, false},
               {"dead_pixmap_live_esetroot", false, true}};
  for (const Case &c : cases) {
    xtest::Xvfb server;
    xtest::Connection connection(server);
    if (desktop_test::scene_colours(connection).has_background) {
      GTEST_SKIP() << "a build with a background colour paints all of D in it";
    }
    Window root = connection.root();
    Pixmap pixmap = filled_pixmap(connection, 32, 64, 64, 0xff2060a0);
    if (!c.deep) {
      XFreePixmap(connection, pixmap);
    }
    XChangeProperty(connection, root, XInternAtom(connection, "_XROOTPMAP_ID", False), XA_PIXMAP,
                    32, PropModeReplace, reinterpret_cast<unsigned char *>(&pixmap), 1);
    if (c.esetroot) {
      Pixmap setters = filled_pixmap(connection, 24, 64, 64, 0xa06020);
      XChangeProperty(connection, root, XInternAtom(connection, "ESETROOT_PMAP_ID", False),
                      XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char *>(&setters),
                      1);
    }
    XSync(connection, False);
    unsigned long expected = c.deep ? 0x2060a0
                             : c.esetroot
                                 ? 0xa06020
                                 : xtest::named_pixel(connection, XPURSUIT_DESKTOP_BACKGROUND);
    xtest::Process host({host_binary, "-display", server.display_name()});
    // The scene covers a small part of the screen: most of it shows D's background.
    bool shown = xtest::eventually(
        [&] {
          xtest::Image screen = xtest::read_image(connection, root);
          return screen.count(expected) > screen.width * screen.height / 2;
        },
        10s, 50ms);
    EXPECT_TRUE(shown) << c.name << ": the root doesn't show 0x" << std::hex << expected;
    EXPECT_TRUE(xtest::eventually([&] { return scene_drawn(connection, {expected}); }, 10s, 20ms))
        << c.name << ": no scene";
    host.send(SIGTERM);
    xtest::ProcessResult result = host.wait(10s);
    EXPECT_TRUE(result.exited && result.exit_status == 0)
        << c.name << ": " << xtest::describe(result);
    EXPECT_EQ(result.err, "") << c.name;
  }
}

// ---- Another program's desktop window ---------------------------------------

// A desktop window of the test's own, as pcmanfm --desktop or xfdesktop make one: as big as
// the screen (or a monitor of it), of the desktop type, lowest, filled with one colour.
Window make_desktop_window(Display *display, int depth, unsigned long pixel, int x = 0,
                           int width = 0) {
  int screen = DefaultScreen(display);
  XVisualInfo visual = {};
  if (XMatchVisualInfo(display, screen, depth, TrueColor, &visual) == 0) {
    return None;
  }
  XSetWindowAttributes attributes = {};
  attributes.colormap =
      XCreateColormap(display, DefaultRootWindow(display), visual.visual, AllocNone);
  attributes.background_pixel = pixel;
  attributes.border_pixel = 0;
  Window window =
      XCreateWindow(display, DefaultRootWindow(display), x, 0,
                    unsigned(width > 0 ? width : DisplayWidth(display, screen)),
                    unsigned(DisplayHeight(display, screen)), 0, depth, InputOutput, visual.visual,
                    CWColormap | CWBackPixel | CWBorderPixel, &attributes);
  Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  Atom desktop = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(display, window, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(&desktop), 1);
  XMapWindow(display, window);
  XLowerWindow(display, window);
  XSync(display, False);
  return window;
}

void fill(Display *display, Window window, unsigned long pixel, int x, int y, int w, int h) {
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, gc, pixel);
  XFillRectangle(display, window, gc, x, y, unsigned(w), unsigned(h));
  XFreeGC(display, gc);
  XSync(display, False);
}

// The names of a window's properties, sorted.
std::vector<Atom> properties_of(Display *display, Window window) {
  int count = 0;
  Atom *atoms = XListProperties(display, window, &count);
  std::vector<Atom> list(atoms, atoms + count);
  if (atoms != nullptr) {
    XFree(atoms);
  }
  std::sort(list.begin(), list.end());
  return list;
}

// Whether most of the area shows `pixel` (the scene's sprites pass over it).
bool shows(Display *display, unsigned long pixel, int x, int y, int w, int h) {
  xtest::Image area = xtest::read_image(display, DefaultRootWindow(display), x, y, w, h);
  return area.count(pixel) * 10 >= w * h * 9;
}

// What the host says over a desktop window while the root names no wallpaper.
const std::string no_wallpaper_note =
    "xpursuit-desktop: the icon desktop publishes no wallpaper: its icons can't be told from "
    "its wallpaper, and the scene plays over them\n";

// A desktop window of a depth, filled with one colour and with an icon of another; the
// colours as the screen shows them.
struct DepthCase {
  const char *name;
  int depth;
  unsigned long fill, icon, shown_fill, shown_icon;
};

void PrintTo(const DepthCase &c, std::ostream *out) {
  *out << c.name;
}

const DepthCase depth_cases[] = {{"rgb_24_bits", 24, 0x2060a0, 0x30c030, 0x2060a0, 0x30c030},
                                 {"argb_32_bits", 32, 0xff2060a0, 0xff30c030, 0x2060a0, 0x30c030}};

// Another program's desktop window on a bare server, with an icon where the scene never comes
// (below the lower crowd, far right), and the host started over it: the host's window lies
// directly above it and shows it, converted from 32 bits as from 24, under the scene. Each
// case ends the host with SIGTERM: it exits 0 having written nothing on that window.
class DesktopWindowMirror : public testing::TestWithParam<DepthCase> {
protected:
  static constexpr int ix = 900, iy = 680, side = 64;

  void SetUp() override {
    if (desktop_test::scene_colours(display).has_background) {
      GTEST_SKIP() << "a build with a background colour paints all of D in it";
    }
    desktop = make_desktop_window(display, c.depth, c.fill);
    ASSERT_NE(desktop, None) << "no TrueColor visual of depth " << c.depth;
    fill(display, desktop, c.icon, ix, iy, side, side);
    properties = properties_of(display, desktop);
    host = std::make_unique<xtest::Process>(
        std::vector<std::string>{host_binary, "-display", server.display_name()});
    ASSERT_TRUE(xtest::eventually([&] { return host_window_above(); }, 20s, 20ms))
        << c.name << ": the host's window is not directly above the desktop window";
    EXPECT_TRUE(xtest::eventually(
        [&] {
          return shows(display, c.shown_fill, 0, 700, 800, 60) &&
                 shows(display, c.shown_icon, ix, iy, side, side);
        },
        20s, 20ms))
        << c.name << ": the desktop window doesn't show through the host's";
    EXPECT_TRUE(xtest::eventually([&] { return scene_drawn(display, {c.shown_fill}); }, 10s, 20ms))
        << c.name << ": no scene";
  }

  // The host's window directly above the desktop window, nothing between them, and mapped.
  bool host_window_above() const {
    std::vector<Window> children = root_children(display);
    auto at = std::find(children.begin(), children.end(), desktop);
    if (at == children.end() || at + 1 == children.end()) {
      return false;
    }
    XWindowAttributes above = {};
    return XGetWindowAttributes(display, at[1], &above) != 0 && above.override_redirect &&
           above.map_state == IsViewable && above.width == 1024 && above.height == 768;
  }

  // SIGTERM ends the host with status 0. It says nothing but, once the icons have been under
  // the scene a while, why (`said` asks for that note: it is waited for already).
  void stop_and_check(bool said = false) {
    if (desktop != None) {
      EXPECT_EQ(properties_of(display, desktop), properties)
          << c.name << ": a property of the desktop window was changed";
    }
    host->send(SIGTERM);
    xtest::ProcessResult result = host->wait(10s);
    EXPECT_TRUE(result.exited && result.exit_status == 0)
        << c.name << ": " << xtest::describe(result);
    if (said) {
      EXPECT_EQ(result.err, no_wallpaper_note) << c.name;
    } else {
      EXPECT_TRUE(result.err.empty() || result.err == no_wallpaper_note)
          << c.name << ": " << result.err;
    }
  }

  const DepthCase &c = GetParam();
  xtest::Xvfb server;
  xtest::Connection connection{server};
  Display *display = connection;
  Window desktop = None;
  std::vector<Atom> properties; // the desktop window's, before the host
  unsigned long own = xtest::named_pixel(display, XPURSUIT_DESKTOP_BACKGROUND);
  std::unique_ptr<xtest::Process> host;
};

// What the desktop window draws shows: a new icon.
TEST_P(DesktopWindowMirror, FollowsWhatTheDesktopWindowDraws) {
  fill(display, desktop, c.icon, ix - 100, iy, side, side);
  EXPECT_TRUE(xtest::eventually(
      [&] { return shows(display, c.shown_icon, ix - 100, iy, side, side); }, 20s, 20ms))
      << c.name << ": a new icon doesn't show";
  stop_and_check();
}

// Unmapped: the host's own colour. Mapped again: the desktop again.
TEST_P(DesktopWindowMirror, LetsGoOfAnUnmappedDesktopWindowAndTakesItUpAgain) {
  XUnmapWindow(display, desktop);
  XSync(display, False);
  EXPECT_TRUE(xtest::eventually([&] { return shows(display, own, 0, 700, 800, 60); }, 20s, 20ms))
      << c.name << ": an unmapped desktop window still shows";
  XMapWindow(display, desktop);
  fill(display, desktop, c.icon, ix - 100, iy, side, side); // drawn again, as on its Expose
  EXPECT_TRUE(xtest::eventually([&] { return host_window_above(); }, 20s, 20ms))
      << c.name << ": a desktop window mapped again is not taken up";
  EXPECT_TRUE(xtest::eventually(
      [&] {
        return shows(display, c.shown_fill, 0, 700, 800, 60) &&
               shows(display, c.shown_icon, ix - 100, iy, side, side);
      },
      20s, 20ms))
      << c.name << ": a desktop window mapped again doesn't show";
  stop_and_check();
}

// Destroyed: the host's own colour, and the host runs on.
TEST_P(DesktopWindowMirror, FallsBackToItsOwnColourWhenTheDesktopWindowGoes) {
  XDestroyWindow(display, desktop);
  XSync(display, False);
  desktop = None;
  EXPECT_TRUE(xtest::eventually([&] { return shows(display, own, 0, 700, 800, 60); }, 20s, 20ms))
      << c.name << ": a destroyed desktop window still shows";
  EXPECT_TRUE(host->running()) << c.name << ": the host ended with the desktop window";
  stop_and_check();
}

// The root names no wallpaper, so the icons can't be told from one: once they have been under
// the scene a while the host says so, once.
TEST_P(DesktopWindowMirror, SaysOnceWhyTheIconsAreUnderTheScene) {
  EXPECT_TRUE(xtest::eventually(
      [&] { return host->running() && xtest::count_of(host->err(), no_wallpaper_note) == 1; }, 20s,
      20ms))
      << c.name << ": the host did not say why the icons are under the scene: " << host->err();
  stop_and_check(true);
}

INSTANTIATE_TEST_SUITE_P(Depths, DesktopWindowMirror, testing::ValuesIn(depth_cases),
                         [](const testing::TestParamInfo<DepthCase> &info) {
                           return std::string(info.param.name);
                         });

// One desktop window per monitor (pcmanfm makes them so): both show, the host's window lies
// directly above the higher one, and one that goes leaves the other shown.
TEST(HostMirror, ShowsADesktopWindowOnEachMonitor) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  Display *display = connection;
  if (desktop_test::scene_colours(display).has_background) {
    GTEST_SKIP() << "a build with a background colour paints all of D in it";
  }
  Window left = make_desktop_window(display, 24, 0x2060a0, 0, 512);
  Window right = make_desktop_window(display, 24, 0xa06020, 512, 512);
  XRaiseWindow(display, right); // the higher of the two
  XSync(display, False);
  unsigned long own = xtest::named_pixel(display, XPURSUIT_DESKTOP_BACKGROUND);
  xtest::Process host({host_binary, "-display", server.display_name()});
  auto host_window_above_right = [&] {
    std::vector<Window> children = root_children(display);
    auto at = std::find(children.begin(), children.end(), right);
    XWindowAttributes above = {};
    return at != children.end() && at + 1 != children.end() &&
           XGetWindowAttributes(display, at[1], &above) != 0 && above.override_redirect &&
           above.map_state == IsViewable && above.width == 1024;
  };
  ASSERT_TRUE(xtest::eventually(host_window_above_right, 10s, 20ms))
      << "the host's window is not directly above the higher desktop window";
  EXPECT_TRUE(xtest::eventually(
      [&] {
        return shows(display, 0x2060a0, 0, 700, 500, 60) &&
               shows(display, 0xa06020, 524, 700, 500, 60);
      },
      20s, 20ms))
      << "the two desktop windows don't both show";
  EXPECT_TRUE(xtest::eventually(
      [&] {
        return scene_drawn(display, {0x2060a0, 0xa06020});
      },
      10s, 20ms))
      << "no scene";
  XDestroyWindow(display, left);
  XSync(display, False);
  EXPECT_TRUE(xtest::eventually(
      [&] {
        return shows(display, own, 0, 700, 500, 60) && shows(display, 0xa06020, 524, 700, 500, 60);
      },
      20s, 20ms))
      << "the desktop window left doesn't show alone";
  host.send(SIGTERM);
  xtest::ProcessResult result = host.wait(10s);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << xtest::describe(result);
}

} // namespace
