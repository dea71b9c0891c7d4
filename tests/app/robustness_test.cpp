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

TEST(LostServer, KillingTheServerEndsTheProgramWithXlibsMessage) {
  // The shipped build sleeps between frames; the no-delay one is mid-request almost always.
  for (const std::string &binary : {shipped, nodelay}) {
    SCOPED_TRACE(binary);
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
    EXPECT_FALSE(result.timed_out) << "still running 5 s after the server died";
    EXPECT_TRUE(result.exited && result.exit_status != 0) << xtest::describe(result);
    EXPECT_FALSE(result.core_dumped);
    bool xlib_message = result.err.find("X connection to " + server.display_name() + " broken") !=
                            std::string::npos ||
                        result.err.find("XIO") != std::string::npos;
    EXPECT_TRUE(xlib_message) << "stderr: " << result.err;
    EXPECT_EQ(result.out, "");
  }
}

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

// Every slot shows what the server gives its name, or its fallback (black; white for
// yellow) where the colormap has no cell for it: the test asks the server the same
// questions first and accepts only those answers.
TEST(OddScreenColours, ScenePaintsOnlyPaletteOrFallbackPixels) {
  const OddScreen screens[] = {{1024, 768, 8},
                               {1024, 768, 8, true},
                               {1024, 768, 8, false, true},
                               {1024, 768, 8, true, true},
                               {1024, 768, 15},
                               {1024, 768, 16},
                               {1024, 768, 24},
                               {1024, 768, 30}};
  for (const OddScreen &screen : screens) {
    SCOPED_TRACE(screen_name(screen));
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
    Colormap colormap = DefaultColormap(display, connection.screen());
    std::vector<unsigned long> allowed = {black, white};
    int fallbacks = 0;
    for (const char *name : {"red", "white", "green", "blue", "black", "yellow"}) {
      XColor screen_def, exact_def;
      if (XAllocNamedColor(display, colormap, name, &screen_def, &exact_def))
        allowed.push_back(screen_def.pixel);
      else
        ++fallbacks;
    }
    // Xvfb's PseudoColor colormap keeps a read-only colour cube that holds every palette
    // name; only the grey one, once full, has no cell for the coloured names.
    if (!screen.full_colormap) {
      EXPECT_EQ(fallbacks, 0);
    } else if (screen.grayscale) {
      ASSERT_GT(fallbacks, 0) << "every palette name still found a cell";
    }
    XSync(display, False);

    xtest::Process program({nodelay, "-display", server->display_name()});
    ASSERT_TRUE(xtest::paints(program, display, connection.root(), black, 0, 0, 1024, 768))
        << "the scene never appeared: " << program.err();
    std::this_thread::sleep_for(100ms); // some frames, so that every actor has been painted
    xtest::Image image = xtest::read_image(display, connection.root());
    int strays = 0;
    unsigned long stray = 0;
    for (unsigned long pixel : image.pixels) {
      if (std::find(allowed.begin(), allowed.end(), pixel) == allowed.end()) {
        ++strays;
        stray = pixel;
      }
    }
    EXPECT_EQ(strays, 0) << "pixels no palette slot or fallback can have made, e.g. " << stray;
    EXPECT_GT(image.count(white), 0) << "no white runaway or markings";
    if (fallbacks == 0) {
      EXPECT_GT(image.count_other_than(black) - image.count(white), 0)
          << "nothing but black and white on a screen that can show the palette";
    }

    program.send(SIGTERM);
    xtest::ProcessResult result = program.wait(10s);
    EXPECT_TRUE(result.exited && result.exit_status == 0) << xtest::describe(result);
    EXPECT_EQ(result.err, "");
  }
}

// ---- Hostile virtual-root properties ----------------------------------------

enum class Painted { virtual_root, root, x_error };

struct HostileProperty {
  const char *name;
  Atom type;
  int format;
  int items; // in the property's format: bytes, 16-bit halves or 32-bit ids
  // The id the items spell out, low part first. A real, mapped window by default, so that
  // misreading data of another format or type would find it and paint there.
  enum Names { mapped_window, destroyed_window, window_zero } names;
  Painted expected;
};

const HostileProperty hostile_properties[] = {
    {"window32_one_item", XA_WINDOW, 32, 1, HostileProperty::mapped_window, Painted::virtual_root},
    {"window32_two_items", XA_WINDOW, 32, 2, HostileProperty::mapped_window, Painted::virtual_root},
    {"window32_three_items", XA_WINDOW, 32, 3, HostileProperty::mapped_window,
     Painted::virtual_root},
    {"window32_no_item", XA_WINDOW, 32, 0, HostileProperty::mapped_window, Painted::root},
    {"window16_no_item", XA_WINDOW, 16, 0, HostileProperty::mapped_window, Painted::root},
    {"window16_one_item", XA_WINDOW, 16, 1, HostileProperty::mapped_window, Painted::root},
    {"window16_two_items", XA_WINDOW, 16, 2, HostileProperty::mapped_window, Painted::root},
    {"window16_three_items", XA_WINDOW, 16, 3, HostileProperty::mapped_window, Painted::root},
    {"window8_no_item", XA_WINDOW, 8, 0, HostileProperty::mapped_window, Painted::root},
    {"window8_one_item", XA_WINDOW, 8, 1, HostileProperty::mapped_window, Painted::root},
    {"window8_two_items", XA_WINDOW, 8, 2, HostileProperty::mapped_window, Painted::root},
    {"window8_three_items", XA_WINDOW, 8, 3, HostileProperty::mapped_window, Painted::root},
    {"cardinal32", XA_CARDINAL, 32, 1, HostileProperty::mapped_window, Painted::root},
    {"string8", XA_STRING, 8, 3, HostileProperty::mapped_window, Painted::root},
    {"window32_destroyed_window", XA_WINDOW, 32, 1, HostileProperty::destroyed_window,
     Painted::x_error},
    {"window32_window_zero", XA_WINDOW, 32, 1, HostileProperty::window_zero, Painted::x_error},
};

// The id a hostile property's items spell; later 32-bit items name the root, so only the first
// may count.
Window named_by(const HostileProperty &hostile, Window mapped, Window destroyed) {
  return hostile.names == HostileProperty::mapped_window      ? mapped
         : hostile.names == HostileProperty::destroyed_window ? destroyed
                                                              : 0;
}

// The root's left half is bare desktop; the right half is covered by a navy window that a
// good property names. Painting on the root shows only on the left, painting on the named
// window only on the right, so pixels tell which window the program chose.
TEST(HostileProperties, OnlyAWholeWindowItemNamesTheTarget) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  Display *display = connection.get();
  Window root = connection.root();
  unsigned long black = BlackPixel(display, connection.screen());
  unsigned long navy = xtest::named_pixel(display, "navy");

  for (bool good_child_after : {false, true}) {
    for (const HostileProperty &hostile : hostile_properties) {
      // With a good holder stacked above the hostile one, the walk must go on past it.
      if (good_child_after && hostile.expected != Painted::root)
        continue;
      std::string name = std::string(hostile.name) + (good_child_after ? "_then_good_child" : "");
      SCOPED_TRACE(name);
      xtest::set_background(display, root, black);
      Window vroot = XCreateSimpleWindow(display, root, 512, 0, 512, 768, 0, black, navy);
      XMapWindow(display, vroot);
      Window destroyed = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, black, black);
      XDestroyWindow(display, destroyed);
      Window holder = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, black, black);
      xtest::set_vroot_property(display, holder, named_by(hostile, vroot, destroyed),
                                {hostile.type, hostile.format, hostile.items}, root);
      Window good = None;
      if (good_child_after) {
        good = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, black, black);
        xtest::set_vroot_property(display, good, vroot);
      }
      XSync(display, False);
      Painted expected = good_child_after ? Painted::virtual_root : hostile.expected;

      xtest::Process program({nodelay, "-display", server.display_name()});
      if (expected == Painted::x_error) {
        xtest::ProcessResult result = program.wait(10s);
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
        xtest::ProcessResult result = program.wait(10s);
        EXPECT_TRUE(result.exited && result.exit_status == 0) << xtest::describe(result);
        EXPECT_EQ(result.err, "");
      }
      if (good != None)
        XDestroyWindow(display, good);
      XDestroyWindow(display, holder);
      XDestroyWindow(display, vroot);
      XSync(display, False);
    }
  }
}

// ---- Unusable display names -------------------------------------------------

struct BadDisplay {
  const char *name;
  std::vector<std::string> arguments;
  std::optional<std::string> display_variable; // nullopt: DISPLAY unset
  std::string shown;                           // the name the message must show
};

const std::string long_name = ":" + std::string(65535, 'x');
const std::string not_utf8 = "unix:\xff\xfe\xc3\x28";

// Every name is local; DISPLAY, where set, names a server that isn't there either, so that a
// message showing it instead of the given name is caught.
const BadDisplay bad_displays[] = {
    {"empty_value", {"-display", ""}, ":99998", ""},
    {"empty_value_no_variable", {"-display", ""}, std::nullopt, ""},
    {"sixty_four_kib", {"-display", long_name}, ":99998", long_name},
    {"not_utf8", {"-display", not_utf8}, ":99998", not_utf8},
    {"no_such_number", {"-display", ":99999"}, ":99998", ":99999"},
    {"unix_not_a_number", {"-display", "unix:abc"}, ":99998", "unix:abc"},
    {"variable_unset", {}, std::nullopt, "(default)"},
    {"variable_empty", {}, "", ""},
};

TEST(BadDisplayNames, EachGivesTheCannotConnectLineAndStatusOne) {
  for (const char *dead : {":99998", ":99999"})
    ASSERT_FALSE(xtest::server_listens_on(dead)) << dead << " must have no server";
  for (const BadDisplay &bad : bad_displays) {
    SCOPED_TRACE(bad.name);
    std::vector<std::string> argv = {shipped};
    argv.insert(argv.end(), bad.arguments.begin(), bad.arguments.end());
    xtest::ProcessOptions options;
    options.environment["DISPLAY"] = bad.display_variable;
    xtest::ProcessResult result = xtest::run(argv, options);
    EXPECT_TRUE(result.exited && result.exit_status == 1) << xtest::describe(result);
    EXPECT_EQ(result.err, shipped + ": cannot connect to X server " + bad.shown + "\n");
    EXPECT_EQ(result.out, "");
  }
}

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
