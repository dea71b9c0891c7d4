// SPDX-License-Identifier: MIT
// The program as a process: connection failures, the command line, signals, the target
// window, the background and the shutdown clear, on private Xvfb servers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "display/draw_context.h"
#include "scene/mover.h"
#include "settings.h"
#include "support/patience.h"
#include "support/pixels.h"
#include "support/process.h"
#include "support/program.h"
#include "support/vroot.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

// Far above the numbers -displayfd hands out, so no server of this suite sits there.
const std::string dead_display = ":4095";

Window make_window(Display *display, Window parent, int x, int y, int width, int height,
                   unsigned long background) {
  return XCreateSimpleWindow(display, parent, x, y, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 0, 0, background);
}

const std::string long_name = ":" + std::string(65535, 'x');
const std::string not_utf8 = "unix:\xff\xfe\xc3\x28";

// Every name a case gives is local and has no server; DISPLAY, where set, names a live one or
// another dead one, so that a message showing it instead of the given name is caught.
TEST(CannotConnect, NamesTheDisplayOnStderrAndExitsOne) {
  for (const std::string &dead : {dead_display, std::string(":99998"), std::string(":99999")})
    ASSERT_FALSE(xtest::server_listens_on(dead)) << dead << " must have no server";
  xtest::Xvfb server(64, 64);
  const std::string live = server.display_name();
  const std::string binary = XPURSUIT_BINARY;
  const std::string directory = binary.substr(0, binary.rfind('/'));
  const std::string unix_dead = "unix" + dead_display;
  const std::string other_dead = ":99998";
  const struct {
    const char *name;
    std::vector<std::string> argv; // argv[0] is what the message must start with
    std::optional<std::string> display_env;
    std::string shown;
    bool from_directory = false; // run as "./xpursuit" from the binary's directory
  } cases[] = {
      {"-display dead, DISPLAY live", {binary, "-display", dead_display}, live, dead_display},
      {"-display unix:dead, DISPLAY live", {binary, "-display", unix_dead}, live, unix_dead},
      {"-display dead, DISPLAY unset", {binary, "-display", dead_display}, {}, dead_display},
      {"no option, DISPLAY unset", {binary}, {}, "(default)"},
      {"no option, DISPLAY dead", {binary}, dead_display, dead_display},
      {"no option, DISPLAY empty", {binary}, "", ""},
      {"invoked as ./xpursuit", {"./xpursuit"}, {}, "(default)", true},
      {"-display empty, DISPLAY dead", {binary, "-display", ""}, other_dead, ""},
      {"-display empty, DISPLAY unset", {binary, "-display", ""}, {}, ""},
      {"-display of 64 KiB", {binary, "-display", long_name}, other_dead, long_name},
      {"-display not UTF-8", {binary, "-display", not_utf8}, other_dead, not_utf8},
      {"-display of no such number", {binary, "-display", ":99999"}, other_dead, ":99999"},
      {"-display unix:not-a-number", {binary, "-display", "unix:abc"}, other_dead, "unix:abc"},
  };
  for (const auto &c : cases) {
    xtest::ProcessOptions options;
    options.environment["DISPLAY"] = c.display_env;
    if (c.from_directory)
      options.wrapper = {"env", "-C", directory};
    auto result = xtest::run(c.argv, options);
    EXPECT_TRUE(result.exited) << c.name << ": " << xtest::describe(result);
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.err, c.argv[0] + ": cannot connect to X server " + c.shown + "\n") << c.name;
    EXPECT_EQ(result.out, "") << c.name;
  }
}

TEST(CommandLine, TheLastDisplayOptionCountsAndOtherArgumentsAreIgnored) {
  ASSERT_FALSE(xtest::server_listens_on(dead_display)) << dead_display << " must have no server";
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
          << c.name << ": " << xtest::describe(result);
      EXPECT_EQ(result.err, argv[0] + ": cannot connect to X server " + *c.refused + "\n")
          << c.name;
      continue;
    }
    EXPECT_TRUE(xtest::paints(program, connection, connection.root(), background))
        << c.name << ": nothing painted on " << live << "; stderr: " << program.err();
    EXPECT_TRUE(xtest::wait_for_handlers(program)) << c.name;
    program.send(SIGTERM);
    EXPECT_TRUE(xtest::ended_cleanly(program.wait(), xtest::caught_signal_line(SIGTERM))) << c.name;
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

// One stop signal (the parameter), on a server whose root shows a known background; the
// build's background setting replaces it once the program starts.
class Signals : public testing::TestWithParam<int> {
protected:
  void SetUp() override { xtest::set_background(connection, connection.root(), own_background); }
  std::string name() const { return "stopped by " + std::to_string(GetParam()); }

  xtest::Xvfb server{320, 240};
  xtest::Connection connection{server};
  unsigned long own_background = xtest::named_pixel(connection, "dark slate gray");
  unsigned long background =
      xtest::background_with(connection, settings.background, own_background);
};

TEST_P(Signals, HangupsAreReportedAndAStopSignalClearsTheTargetAndExitsZero) {
  const int stop = GetParam();
  xtest::Process program({XPURSUIT_BINARY, "-display", server.display_name()});
  ASSERT_TRUE(xtest::wait_for_handlers(program)) << name();
  ASSERT_TRUE(xtest::paints(program, connection, connection.root(), background))
      << name() << ": nothing painted; stderr: " << program.err();

  const std::string hangup = xtest::caught_signal_line(SIGHUP);
  program.send(SIGHUP);
  EXPECT_TRUE(program.wait_for_stdout(hangup, 1)) << name() << ": first SIGHUP";
  program.send(SIGHUP);
  EXPECT_TRUE(program.wait_for_stdout(hangup, 2)) << name() << ": second SIGHUP";
  EXPECT_TRUE(xtest::keeps_animating(connection, connection.root())) << name() << ": after SIGHUP";
  EXPECT_TRUE(program.running()) << name() << ": after SIGHUP";

  program.send(stop);
  EXPECT_TRUE(
      xtest::ended_cleanly(program.wait(), hangup + hangup + xtest::caught_signal_line(stop)))
      << name();
  EXPECT_EQ(xtest::read_image(connection, connection.root()).count_other_than(background), 0)
      << name() << ": the target was not cleared to its background at shutdown";
}

TEST_P(Signals, AStopSignalDuringStartUpStillEndsWithStatusZero) {
  const int stop = GetParam();
  // With the server stopped the program has its handlers but can't finish connecting: the
  // signal lands in start-up, and the frames begin only after it.
  FrozenServer frozen(server);
  xtest::Process program({XPURSUIT_BINARY, "-display", server.display_name()});
  ASSERT_TRUE(xtest::wait_for_handlers(program)) << name();
  program.send(stop);
  EXPECT_TRUE(program.wait_for_stdout(xtest::caught_signal_line(stop), 1, 5s)) << name();
  frozen.thaw();

  EXPECT_TRUE(xtest::ended_cleanly(program.wait(), xtest::caught_signal_line(stop))) << name();
  // Stopped before anything showed, it leaves the root as it found it: the build's
  // background setting is not applied either.
  EXPECT_EQ(xtest::read_image(connection, connection.root()).count_other_than(own_background), 0)
      << name() << ": the root was changed by a program stopped before it painted";
}

INSTANTIATE_TEST_SUITE_P(StopSignals, Signals, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int> &info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

TEST(TargetWindow, AVirtualRootIsPaintedAndClearedInsteadOfTheRoot) {
  xtest::Xvfb server(640, 480);
  xtest::Connection connection(server);
  Display *display = connection;
  unsigned long root_background = BlackPixel(display, 0);
  // The build's background setting lands on the virtual root, never on the root.
  unsigned long vroot_background =
      xtest::background_with(display, settings.background, WhitePixel(display, 0));
  xtest::set_background(connection, connection.root(), root_background);
  // The virtual root covers all but a strip at the top, where only the root shows; the upper
  // crowd would surely reach that strip if the program painted on the root.
  const int strip = 64;
  Window carrier = make_window(display, connection.root(), 0, 0, 1, 1, 0);
  Window vroot =
      make_window(display, connection.root(), 0, strip, 640, 480 - strip, vroot_background);
  xtest::set_vroot_property(display, carrier, vroot);
  XMapWindow(display, vroot);
  XSync(display, False);

  xtest::Process program({XPURSUIT_BINARY, "-display", server.display_name()});
  EXPECT_TRUE(xtest::paints(program, display, vroot, vroot_background))
      << "nothing painted in the virtual root; stderr: " << program.err();
  EXPECT_TRUE(xtest::keeps_animating(display, vroot));
  EXPECT_FALSE(xtest::painted(display, connection.root(), root_background, 0, 0, 640, strip))
      << "painted on the root while running";
  ASSERT_TRUE(xtest::wait_for_handlers(program));
  program.send(SIGTERM);
  auto result = program.wait();
  EXPECT_TRUE(result.exited && result.exit_status == 0) << xtest::describe(result);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(xtest::painted(display, vroot, vroot_background))
      << "the virtual root was not cleared at shutdown";
  EXPECT_FALSE(xtest::painted(display, connection.root(), root_background, 0, 0, 640, strip))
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
  ASSERT_TRUE(
      xtest::paints(program, display, connection.root(), background, 0, band, 640, 480 - band))
      << "nothing painted; stderr: " << program.err();
  EXPECT_EQ(xtest::read_image(display, cover).count_other_than(cover_background), 0)
      << "painted over a window lying on the target, at start-up";
  // Each unmap exposes the target; each map and unmap is a substructure notification on it.
  for (int i = 0; i < 20; ++i) {
    XUnmapWindow(display, cover);
    XMapWindow(display, other);
    XSync(display, False);
    std::this_thread::sleep_for(xtest::patience(5ms)); // frames between the changes
    XMapWindow(display, cover);
    XUnmapWindow(display, other);
    XSync(display, False);
    std::this_thread::sleep_for(xtest::patience(5ms));
  }
  EXPECT_TRUE(xtest::keeps_animating(display, connection.root()));
  EXPECT_EQ(xtest::read_image(display, cover).count_other_than(cover_background), 0)
      << "painted over a window lying on the target, after mapping and unmapping";
  EXPECT_TRUE(program.running());

  ASSERT_TRUE(xtest::wait_for_handlers(program));
  program.send(SIGTERM);
  EXPECT_TRUE(xtest::ended_cleanly(program.wait(), xtest::caught_signal_line(SIGTERM)));
}

struct BackgroundCase {
  const char *name;
  const char *binary;
  const char *setting; // the binary's background setting
};

void PrintTo(const BackgroundCase &c, std::ostream *out) {
  *out << c.name;
}

class Background : public testing::TestWithParam<BackgroundCase> {};

TEST_P(Background, IsAppliedAtStartUpOrLeftAloneAndStaysAfterTheRun) {
  const BackgroundCase &c = GetParam();
  const int width = 400, height = 600;
  // Rows below the lower crowd's reach (height / 2 + 227) and the helicopters' (height - 89):
  // in the first seconds of a run only the start-up clear can touch them.
  const int quiet_top = 540;
  xtest::Xvfb server(width, height);
  xtest::Connection connection(server);
  Display *display = connection;
  unsigned long own_background = xtest::named_pixel(display, "dark slate gray");
  unsigned long drawn = xtest::named_pixel(display, "orange");
  const bool sets_background = std::string(c.setting) != "none";
  // The target's during and after the run.
  const unsigned long background = xtest::background_with(display, c.setting, own_background);
  // Drawn over the background without changing it: only a clear brings the background back.
  xtest::set_background(display, connection.root(), own_background);
  GC gc = XCreateGC(display, connection.root(), 0, nullptr);
  XSetForeground(display, gc, drawn);
  XFillRectangle(display, connection.root(), gc, 0, 0, width, height);
  XFreeGC(display, gc);
  XSync(display, False);

  xtest::Process program({c.binary, "-display", server.display_name()});
  EXPECT_TRUE(xtest::paints(program, display, connection.root(), drawn))
      << c.name << ": nothing painted; stderr: " << program.err();
  xtest::Image quiet =
      xtest::read_image(display, connection.root(), 0, quiet_top, width, height - quiet_top);
  unsigned long shown = sets_background ? background : drawn;
  EXPECT_EQ(quiet.count_other_than(shown), 0)
      << c.name
      << (sets_background ? ": the background was not shown at start-up"
                          : ": the target was cleared at start-up");

  ASSERT_TRUE(xtest::wait_for_handlers(program)) << c.name;
  program.send(SIGTERM);
  auto result = program.wait();
  EXPECT_TRUE(result.exited && result.exit_status == 0)
      << c.name << ": " << xtest::describe(result);
  EXPECT_EQ(xtest::read_image(display, connection.root()).count_other_than(background), 0)
      << c.name << ": the target was not cleared to its background at shutdown";
  XClearWindow(display, connection.root());
  XSync(display, False);
  EXPECT_EQ(xtest::read_image(display, connection.root()).count_other_than(background), 0)
      << c.name << ": the background did not stay on the window after the run";
}

// The build's own setting ("none" by default), "navy", and a name the server doesn't know.
INSTANTIATE_TEST_SUITE_P(
    Settings, Background,
    testing::Values(BackgroundCase{"build_setting", XPURSUIT_BINARY, settings.background},
                    BackgroundCase{"navy", XPURSUIT_BACKGROUND_BINARY, "navy"},
                    BackgroundCase{"unknown_name", XPURSUIT_UNKNOWN_COLOURS_BINARY,
                                   "no-such-colour"}),
    [](const testing::TestParamInfo<BackgroundCase> &info) { return info.param.name; });

// The build's own settings, on a screen whose root is grey50: the scene's colours and
// nothing else, in the play band, and the root back to its background after the stop.
TEST(ShippedProgram, PaintsTheSceneInThePlayBandAndClearsItOnStop) {
  xtest::Xvfb server(1024, 768);
  xtest::Connection connection(server);
  unsigned long own_background = xtest::named_pixel(connection, "gray50");
  xtest::set_background(connection, connection.root(), own_background);
  unsigned long background =
      xtest::background_with(connection, settings.background, own_background);
  const char *names[palette_slot_count] = {settings.red,  settings.white, settings.green,
                                           settings.blue, settings.black, settings.yellow};
  // Shirts wear the first five slots, helicopter i slot i: those are the colours the scene
  // shows within seconds.
  const int slots_shown = std::max(5, settings.pursuer_count);
  std::set<unsigned long> scene_colours, shown_colours;
  for (int slot = 0; slot < palette_slot_count; ++slot) {
    unsigned long pixel = xtest::named_pixel(connection, names[slot]);
    scene_colours.insert(pixel);
    if (slot < slots_shown)
      shown_colours.insert(pixel);
  }
  shown_colours.erase(background); // a colour the background has can't be told apart

  xtest::Process program({XPURSUIT_BINARY, "-display", server.display_name()});
  // Wait until every one of those colours has shown up at least once on one screenful.
  xtest::Image image;
  std::set<unsigned long> seen;
  xtest::eventually(
      [&] {
        image = xtest::read_image(connection, connection.root());
        seen.clear();
        for (unsigned long pixel : image.pixels)
          if (shown_colours.count(pixel) != 0)
            seen.insert(pixel);
        return seen == shown_colours || !program.running();
      },
      10s, 100ms);
  ASSERT_TRUE(program.running()) << program.err();
  EXPECT_EQ(seen.size(), shown_colours.size()) << "all the scene's colours on the screen";
  const int play_height = 768 - rows_below_play_band, box = sprite_bitmaps[car_body].height;
  int foreign = 0, below_band = 0, in_car_rows = 0;
  for (int y = 0; y < 768; ++y)
    for (int x = 0; x < 1024; ++x) {
      unsigned long pixel = image.at(x, y);
      if (pixel == background)
        continue;
      foreign += scene_colours.count(pixel) == 0;
      // A helicopter's box starts at row play_height at the lowest and reaches 31 rows below
      // it; nothing else goes that far in seconds. The cars drive in half the play band from
      // row 100.
      below_band += y >= play_height + box;
      in_car_rows += y >= 100 && y < 100 + play_height / 2;
    }
  EXPECT_EQ(foreign, 0) << "pixels in colours the scene doesn't use";
  EXPECT_EQ(below_band, 0) << "pixels below the play band";
  EXPECT_GT(in_car_rows, settings.pursuer_count * 100) << "the cars' rows hold at least the cars";

  ASSERT_TRUE(xtest::wait_for_handlers(program));
  program.send(SIGTERM);
  xtest::ProcessResult result = program.wait();
  EXPECT_TRUE(result.exited && result.exit_status == 0) << xtest::describe(result);
  EXPECT_EQ(xtest::read_image(connection, connection.root()).count_other_than(background), 0)
      << "the root is back to its background";
}

} // namespace
