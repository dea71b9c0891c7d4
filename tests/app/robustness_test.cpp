// SPDX-License-Identifier: MIT
// Robustness of the real binaries: signal storms, lost servers, odd screens, hostile
// properties, unusable display names and memory errors.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) would break GoogleTest's headers: Xlib comes second.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"
#include "support/pixels.h"
#include "support/process.h"
#include "support/program.h"
#include "support/vroot.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

const std::string shipped = XPURSUIT_BINARY;
const std::string nodelay = XPURSUIT_NODELAY_BINARY;
const std::string frames_driver = XPURSUIT_FRAMES_BINARY;

// ---- Signal storms ----------------------------------------------------------

TEST(SignalStorm, TwoHundredHangupsAreEachReportedAndTheSceneGoesOn) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  xtest::Process program({shipped, "-display", server.display_name()});
  ASSERT_TRUE(xtest::wait_for_handlers(program)) << program.err();

  const std::string hangup = xtest::caught_signal_line(SIGHUP);
  for (int sent = 1; sent <= 200; ++sent) {
    program.send(SIGHUP);
    ASSERT_TRUE(program.wait_for_stdout(hangup, sent, 5s))
        << "SIGHUP number " << sent << " gave no line; stdout so far:\n"
        << program.out() << "\nstderr: " << program.err();
  }
  ASSERT_TRUE(program.running()) << "the program ended after 200 SIGHUPs: " << program.err();
  EXPECT_TRUE(xtest::keeps_animating(connection, connection.root()))
      << "the scene stopped after 200 SIGHUPs";

  program.send(SIGTERM);
  std::string expected;
  for (int i = 0; i < 200; ++i)
    expected += hangup;
  expected += xtest::caught_signal_line(SIGTERM);
  EXPECT_TRUE(xtest::ended_cleanly(program.wait(10s), expected))
      << "200 SIGHUP lines, then one SIGTERM line";
}

TEST(SignalStorm, StopSignalAtAnyMomentFromStartUpEndsWithStatusZero) {
  // One server for all runs; each run's delay after the handlers appear falls anywhere from
  // the connection's set-up to a scene that is already playing.
  xtest::Xvfb server;
  const unsigned seed = 20240607;
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  for (int run = 0; run < 50; ++run) {
    int signal_number = run % 2 == 0 ? SIGTERM : SIGINT;
    int delay = delay_us(generator);
    SCOPED_TRACE("run " + std::to_string(run) + " (seed " + std::to_string(seed) + "): signal " +
                 std::to_string(signal_number) + " " + std::to_string(delay) +
                 " us after the handlers");
    xtest::Process program({shipped, "-display", server.display_name()});
    ASSERT_TRUE(xtest::wait_for_handlers(program)) << program.err();
    // Not a wait for anything: the moment of the signal is what the case varies.
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    program.send(signal_number);
    EXPECT_TRUE(xtest::ended_cleanly(program.wait(10s), xtest::caught_signal_line(signal_number)));
  }
}

TEST(SignalStorm, InterruptStopsAProgramStartedWithInterruptIgnored) {
  // A shell starts a background job of a script with SIGINT and SIGQUIT ignored.
  xtest::Xvfb server;
  xtest::Connection connection(server);
  xtest::ProcessOptions options;
  options.ignored_signals = {SIGINT, SIGQUIT};
  xtest::Process program({shipped, "-display", server.display_name()}, options);
  ASSERT_TRUE(xtest::wait_for_handlers(program)) << "SIGINT was left ignored: " << program.err();
  ASSERT_TRUE(xtest::paints(program, connection, connection.root(),
                            BlackPixel(connection.get(), connection.screen()), 0, 0, 1024, 768))
      << "the scene never appeared";

  program.send(SIGINT);
  EXPECT_TRUE(xtest::ended_cleanly(program.wait(10s), xtest::caught_signal_line(SIGINT)));
}

// ---- A lost server ----------------------------------------------------------

// The shipped build sleeps between frames; the no-delay one is mid-request almost always.
class LostServer : public testing::TestWithParam<std::string> {};

TEST_P(LostServer, KillingTheServerEndsTheProgramWithXlibsMessage) {
  const std::string &binary = GetParam();
  xtest::Xvfb server;
  xtest::Process program({binary, "-display", server.display_name()});
  {
    // Closed before the kill: a connection to a dead server would end this test process.
    xtest::Connection connection(server);
    ASSERT_TRUE(xtest::paints(program, connection, connection.root(),
                              BlackPixel(connection.get(), connection.screen()), 0, 0, 1024, 768))
        << "the scene never appeared: " << program.err();
  }
  // A write that meets the dead server must fail with EPIPE and reach Xlib's I/O error
  // handler; a SIGPIPE would end the program without a word.
  std::optional<unsigned long long> ignored = xtest::signal_mask(program.pid(), "SigIgn");
  ASSERT_TRUE(ignored.has_value());
  EXPECT_NE(*ignored & xtest::signal_bit(SIGPIPE), 0u) << "SIGPIPE is not ignored";
  server.kill_server();
  xtest::ProcessResult result = program.wait(5s);
  EXPECT_FALSE(result.timed_out) << "still running 5 s (scaled) after the server died";
  EXPECT_TRUE(result.exited && result.exit_status != 0) << xtest::describe(result);
  EXPECT_FALSE(result.core_dumped);
  bool xlib_message = result.err.find("X connection to " + server.display_name() + " broken") !=
                          std::string::npos ||
                      result.err.find("XIO") != std::string::npos;
  EXPECT_TRUE(xlib_message) << "stderr: " << result.err;
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Builds, LostServer, testing::Values(shipped, nodelay),
                         [](const testing::TestParamInfo<std::string> &info) {
                           return info.param == shipped ? "shipped" : "nodelay";
                         });

// ---- Odd screens ------------------------------------------------------------

struct OddScreen {
  int width, height, depth;
  bool full_colormap = false; // the test takes every free cell of the default colormap first
  bool grayscale = false;     // depth 8 with a GrayScale default visual (Xvfb -cc 1)
};

std::string screen_name(const OddScreen &screen) {
  return std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x" +
         std::to_string(screen.depth) + (screen.grayscale ? "_grayscale" : "") +
         (screen.full_colormap ? "_full_colormap" : "");
}

void PrintTo(const OddScreen &screen, std::ostream *out) {
  *out << screen_name(screen);
}

std::unique_ptr<xtest::Xvfb> start_server(const OddScreen &screen) {
  std::vector<std::string> extra_args;
  if (screen.grayscale)
    extra_args = {"-cc", "1"};
  return std::make_unique<xtest::Xvfb>(screen.width, screen.height, screen.depth, extra_args);
}

// Heights with one width, widths with one height, depths on the common screen: the heights
// around 120 and 510 are those where the start band or a lane comes to nothing.
std::vector<OddScreen> odd_screens() {
  std::vector<OddScreen> screens;
  std::vector<int> heights = {1, 60, 200, 768, 4320};
  for (int height = 117; height <= 123; ++height)
    heights.push_back(height);
  for (int height = 503; height <= 516; ++height)
    heights.push_back(height);
  for (int height : heights)
    screens.push_back({1024, height, 24});
  for (int width : {1, 31, 32, 33, 7680})
    screens.push_back({width, 768, 24});
  screens.push_back({1, 1, 24});
  for (int depth : {8, 15, 16, 30})
    screens.push_back({1024, 768, depth});
  screens.push_back({1024, 768, 8, true});
  screens.push_back({1024, 768, 8, true, true});
  return screens;
}

class OddScreens : public testing::TestWithParam<OddScreen> {};

// In the sanitized build any report lands on stderr and ends the run.
TEST_P(OddScreens, ThousandsOfFramesRunCleanly) {
  const OddScreen &screen = GetParam();
  std::unique_ptr<xtest::Xvfb> server = start_server(screen);
  xtest::Connection connection(*server);
  if (screen.full_colormap) {
    ASSERT_GT(xtest::fill_default_colormap(connection), 0)
        << "nothing left to take in the colormap";
  }
  XSync(connection, False);

  // Enough frames for the runaway and the cars to wrap at the right edge at least once.
  int frames = std::max(2000, screen.width / 2 + 200);
  xtest::ProcessResult result = xtest::run({frames_driver, std::to_string(frames),
                                            std::to_string(screen.width * 7 + screen.height),
                                            "-display", server->display_name()},
                                           {}, 120s);
  EXPECT_TRUE(result.exited && result.exit_status == 0)
      << screen_name(screen) << ": " << xtest::describe(result);
  EXPECT_EQ(result.err, "") << screen_name(screen);
  EXPECT_EQ(result.out, "") << screen_name(screen);
}

INSTANTIATE_TEST_SUITE_P(Screens, OddScreens, testing::ValuesIn(odd_screens()),
                         [](const testing::TestParamInfo<OddScreen> &info) {
                           return screen_name(info.param);
                         });

// The palette the build's colour names give on a screen, or the fallbacks: the test asks the
// server the same questions first and accepts only those answers.
struct ExpectedPalette {
  std::vector<unsigned long> allowed; // slots, fallbacks and the background setting's pixel
  int fallbacks = 0;                  // slots whose name found no cell
};

ExpectedPalette expected_palette(Display *display, int screen) {
  unsigned long black = BlackPixel(display, screen), white = WhitePixel(display, screen);
  Colormap colormap = DefaultColormap(display, screen);
  ExpectedPalette expected;
  expected.allowed = {black, white};
  for (const char *name : {settings.red, settings.white, settings.green, settings.blue,
                           settings.black, settings.yellow}) {
    XColor screen_def, exact_def;
    if (XAllocNamedColor(display, colormap, name, &screen_def, &exact_def))
      expected.allowed.push_back(screen_def.pixel);
    else
      ++expected.fallbacks;
  }
  expected.allowed.push_back(xtest::background_with(display, settings.background, black));
  return expected;
}

class OddScreenColours : public testing::TestWithParam<OddScreen> {};

// Every slot shows what the server gives its name, or its fallback (black; white for
// yellow) where the colormap has no cell for it.
TEST_P(OddScreenColours, ScenePaintsOnlyPaletteOrFallbackPixels) {
  const OddScreen &screen = GetParam();
  std::unique_ptr<xtest::Xvfb> server = start_server(screen);
  xtest::Connection connection(*server);
  Display *display = connection.get();
  if (screen.depth == 8) {
    ASSERT_EQ(DefaultVisual(display, connection.screen())->c_class,
              screen.grayscale ? GrayScale : PseudoColor);
  }
  if (screen.full_colormap) {
    ASSERT_GT(xtest::fill_default_colormap(display), 0) << "nothing left to take in the colormap";
  }
  unsigned long black = BlackPixel(display, connection.screen());
  unsigned long white = WhitePixel(display, connection.screen());
  const ExpectedPalette expected = expected_palette(display, connection.screen());
  // Xvfb's PseudoColor colormap keeps a read-only colour cube that holds every palette
  // name; only the grey one, once full, has no cell for the coloured names.
  if (!screen.full_colormap) {
    EXPECT_EQ(expected.fallbacks, 0);
  } else if (screen.grayscale) {
    ASSERT_GT(expected.fallbacks, 0) << "every palette name still found a cell";
  }
  XSync(display, False);

  xtest::Process program({nodelay, "-display", server->display_name()});
  ASSERT_TRUE(xtest::paints(program, display, connection.root(), black, 0, 0, 1024, 768))
      << "the scene never appeared: " << program.err();
  // Some frames, until the white runaway and markings show and, where the screen can show
  // the palette, something of it beside black and white.
  xtest::Image image;
  auto whole_scene = [&] {
    image = xtest::read_image(display, connection.root());
    return image.count(white) > 0 &&
           (expected.fallbacks > 0 || image.count_other_than(black) - image.count(white) > 0);
  };
  xtest::eventually(whole_scene);
  int strays = 0;
  unsigned long stray = 0;
  for (unsigned long pixel : image.pixels) {
    if (std::find(expected.allowed.begin(), expected.allowed.end(), pixel) ==
        expected.allowed.end()) {
      ++strays;
      stray = pixel;
    }
  }
  EXPECT_EQ(strays, 0) << "pixels no palette slot or fallback can have made, e.g. " << stray;
  EXPECT_GT(image.count(white), 0) << "no white runaway or markings";
  if (expected.fallbacks == 0) {
    EXPECT_GT(image.count_other_than(black) - image.count(white), 0)
        << "nothing but black and white on a screen that can show the palette";
  }

  program.send(SIGTERM);
  xtest::ProcessResult result = program.wait();
  EXPECT_TRUE(result.exited && result.exit_status == 0) << xtest::describe(result);
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Screens, OddScreenColours,
                         testing::Values(OddScreen{1024, 768, 8}, OddScreen{1024, 768, 8, true},
                                         OddScreen{1024, 768, 8, false, true},
                                         OddScreen{1024, 768, 8, true, true},
                                         OddScreen{1024, 768, 15}, OddScreen{1024, 768, 16},
                                         OddScreen{1024, 768, 24}, OddScreen{1024, 768, 30}),
                         [](const testing::TestParamInfo<OddScreen> &info) {
                           return screen_name(info.param);
                         });

// ---- Hostile virtual-root properties ----------------------------------------

struct HostileCase {
  xtest::PropertyCase property;
  bool good_child_after; // a good holder stacked above the hostile one: the walk must go on
};

std::string hostile_name(const HostileCase &c) {
  return std::string(c.property.name) + (c.good_child_after ? "_then_good_child" : "");
}

void PrintTo(const HostileCase &c, std::ostream *out) {
  *out << hostile_name(c);
}

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;
  for (const xtest::PropertyCase &property : xtest::property_cases())
    cases.push_back({property, false});
  for (const xtest::PropertyCase &property : xtest::property_cases())
    if (!property.names_target)
      cases.push_back({property, true});
  return cases;
}

enum class Painted { virtual_root, root, x_error };

class HostileProperties : public testing::TestWithParam<HostileCase> {};

// The root's left half is bare desktop; the right half is covered by a navy window that a
// good property names. Painting on the root shows only on the left, painting on the named
// window only on the right, so pixels tell which window the program chose.
TEST_P(HostileProperties, OnlyAWholeWindowItemNamesTheTarget) {
  const HostileCase &c = GetParam();
  xtest::Xvfb server;
  xtest::Connection connection(server);
  Display *display = connection.get();
  Window root = connection.root();
  unsigned long black = BlackPixel(display, connection.screen());
  unsigned long navy = xtest::named_pixel(display, "navy");

  xtest::set_background(display, root, black);
  Window vroot = XCreateSimpleWindow(display, root, 512, 0, 512, 768, 0, black, navy);
  XMapWindow(display, vroot);
  Window named = vroot;
  if (c.property.names == xtest::PropertyCase::destroyed_window) {
    named = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, black, black);
    XDestroyWindow(display, named);
  } else if (c.property.names == xtest::PropertyCase::window_zero) {
    named = 0;
  }
  // Later 32-bit items name the root, so only the first may count.
  Window holder = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, black, black);
  xtest::set_vroot_property(display, holder, named, c.property.shape, root);
  if (c.good_child_after) {
    Window good = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, black, black);
    xtest::set_vroot_property(display, good, vroot);
  }
  XSync(display, False);
  Painted expected = c.good_child_after         ? Painted::virtual_root
                     : !c.property.names_target ? Painted::root
                     : named == vroot           ? Painted::virtual_root
                                                : Painted::x_error;

  xtest::Process program({nodelay, "-display", server.display_name()});
  if (expected == Painted::x_error) {
    xtest::ProcessResult result = program.wait();
    EXPECT_FALSE(result.timed_out) << "still running after an X error";
    EXPECT_TRUE(result.exited && result.exit_status != 0) << xtest::describe(result);
    bool default_handler = result.err.find("X Error of failed request") != std::string::npos &&
                           (result.err.find("BadWindow") != std::string::npos ||
                            result.err.find("BadDrawable") != std::string::npos);
    EXPECT_TRUE(default_handler) << "stderr: " << result.err;
    EXPECT_EQ(result.out, "");
  } else {
    bool on_vroot = expected == Painted::virtual_root;
    EXPECT_TRUE(on_vroot ? xtest::paints(program, display, vroot, navy, 0, 0, 512, 768)
                         : xtest::paints(program, display, root, black, 0, 0, 512, 768))
        << "nothing painted on the " << (on_vroot ? "named window" : "root")
        << "; stderr: " << program.err();
  }
  if (expected != Painted::virtual_root) {
    EXPECT_EQ(xtest::read_image(display, vroot).count_other_than(navy), 0)
        << "painted on the named window";
  }
  if (expected != Painted::root) {
    EXPECT_EQ(xtest::read_image(display, root, 0, 0, 512, 768).count_other_than(black), 0)
        << "painted on the root";
  }
  if (expected != Painted::x_error) {
    program.send(SIGTERM);
    xtest::ProcessResult result = program.wait();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << xtest::describe(result);
    EXPECT_EQ(result.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileProperties, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<HostileCase> &info) {
                           return hostile_name(info.param);
                         });

// ---- Unusable display names -------------------------------------------------

// (The names that can't be connected to are one table with the others, in app_test.)

// Xlib reads an empty name as "the default display": with a live DISPLAY the program plays.
TEST(BadDisplayNames, EmptyValueMeansTheDisplayInTheEnvironment) {
  xtest::Xvfb server;
  xtest::ProcessOptions options;
  options.environment["DISPLAY"] = server.display_name();
  xtest::ProcessResult result = xtest::run({frames_driver, "50", "1", "-display", ""}, options);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << xtest::describe(result);
  EXPECT_EQ(result.err, "");
}

// ---- Memory -----------------------------------------------------------------

TEST(Memory, ValgrindFindsNoInvalidAccessAndNoDefiniteLeak) {
#ifdef XPURSUIT_SANITIZED
  GTEST_SKIP() << "AddressSanitizer and valgrind don't mix";
#else
  xtest::Xvfb server;
  xtest::ProcessOptions options;
  options.wrapper = {"valgrind",
                     "--quiet",
                     "--error-exitcode=99",
                     "--leak-check=full",
                     "--errors-for-leak-kinds=definite",
                     "--show-leak-kinds=definite"};
  xtest::ProcessResult result =
      xtest::run({frames_driver, "300", "5", "-display", server.display_name()}, options, 180s);
  ASSERT_FALSE(result.exited && result.exit_status == 127)
      << "valgrind is not installed (scripts/test installs it)";
  EXPECT_TRUE(result.exited && result.exit_status == 0) << xtest::describe(result);
  EXPECT_EQ(result.err.find("Invalid read"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Invalid write"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("definitely lost"), std::string::npos) << result.err;
#endif
}

} // namespace
