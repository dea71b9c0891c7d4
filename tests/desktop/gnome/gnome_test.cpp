// SPDX-License-Identifier: MIT
// The host on GNOME Shell 43 (nested on an Xvfb, a Wayland session with Xwayland): the chase
// as the desktop with no option, over GNOME's own wallpaper and following its settings,
// under DING's desktop icons, across two monitors, and nothing left after --stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "desktop_checks.h"
#include "support/gnome_session.h"
#include "support/patience.h"
#include "support/wayland_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::Rows;

std::vector<std::string> host_command(xtest::GnomeSession &session,
                                      std::vector<std::string> arguments = {}) {
  session.install(XPURSUIT_BINARY); // beside the host, which runs it from its own folder
  std::vector<std::string> command = {session.install(desktop_test::host_binary())};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// The host as the session would start it (autostart, a menu): no option at all.
std::unique_ptr<xtest::Process> start_host(xtest::GnomeSession &session) {
  return std::make_unique<xtest::Process>(session.as_user(host_command(session)),
                                          session.client_options());
}

// --stop, then the host's own end: both with status 0.
void stop_host(xtest::GnomeSession &session, xtest::Process &host) {
  xtest::ProcessResult stop =
      session.run(host_command(session, {"--stop"}), desktop_test::stop_command_timeout);
  EXPECT_TRUE(stop.exited && stop.exit_status == 0) << xtest::describe(stop);
  xtest::ProcessResult ended = host.wait(20s);
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
}

// Pixels of a rectangle whose channels differ by more than `tolerance` (a blend's rounding).
int differing(const xtest::Image &a, const xtest::Image &b, const xtest::Rect &area,
              int tolerance = 3) {
  int count = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      unsigned long p = a.at(x, y), q = b.at(x, y);
      for (int shift = 0; shift <= 16; shift += 8)
        if (std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)) > tolerance) {
          ++count;
          break;
        }
    }
  return count;
}

// Between the crowds only the moving sprites ever cover the desktop.
xtest::Rect crowd_free_band(const xtest::GnomeSession &session) {
  Rows rows = desktop_test::crowd_free_rows(session.screen_height());
  return {0, rows.first, session.screen_width(), rows.end - rows.first};
}

// Waits until the band shows `expected` but for what the sprites can cover; a failure says
// how much differed at the last look.
testing::AssertionResult band_shows(xtest::GnomeSession &session, const xtest::Image &expected,
                                    const char *what) {
  const xtest::Rect band = crowd_free_band(session);
  int last = -1;
  bool shown = xtest::eventually(
      [&] {
        last = differing(session.screen(), expected, band);
        return last <= desktop_test::sprite_pixel_bound();
      },
      15s, 100ms);
  if (shown)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << what << ": " << last << " pixels of the band between the "
                                     << "crowds unlike GNOME's own picture (the sprites cover "
                                     << desktop_test::sprite_pixel_bound() << " at most)";
}

// Waits until the scene shows and moves: the crowd rows unlike GNOME's picture before, and
// two looks apart unlike each other.
testing::AssertionResult scene_plays(xtest::GnomeSession &session, const xtest::Image &before,
                                     const xtest::Rect &area, xtest::Process &host) {
  int changed = 0, moved = 0;
  xtest::Image previous = session.screen();
  bool plays = xtest::eventually(
      [&] {
        if (!host.running())
          return true;
        xtest::Image now = session.screen();
        changed = differing(now, before, area, 0);
        moved = differing(now, previous, area, 0);
        previous = now;
        return changed > 2000 && moved > 0;
      },
      30s, 200ms);
  if (plays && host.running())
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "the scene does not play there: " << changed << " pixels changed, " << moved
         << " moved; host: " << host.err() << "\n"
         << session.logs();
}

// ---- The route --------------------------------------------------------------------

// With no option, on GNOME's Wayland session, the host says it plays on Xwayland and does:
// the chase shows under the top bar and under an X window, which stays on top of it and
// unchanged, and a click on the desktop leaves both in place.
TEST(GnomeRoute, PlaysAsTheDesktopOnXwaylandWithNoOption) {
  xtest::GnomeSession session;
  xtest::ProcessResult needed = session.run(host_command(session, {"--needed"}));
  EXPECT_TRUE(needed.exited && needed.exit_status == 0) << xtest::describe(needed);
  EXPECT_NE(needed.out.find("Xwayland"), std::string::npos) << needed.out;
  xtest::Process client(session.as_user({"xlogo", "-geometry", "240x180+560+200"}),
                        session.client_options());
  const xtest::Rect inside = {580, 240, 200, 120}; // clear of the frame mutter gives it
  xtest::Image with_client;
  ASSERT_TRUE(xtest::eventually(
      [&] {
        with_client = session.screen();
        return with_client.count(with_client.at(inside.x, inside.y)) > 0 &&
               differing(with_client, session.screen(), inside, 0) == 0 &&
               with_client.at(inside.x + 100, inside.y + 60) != with_client.at(10, 700);
      },
      20s, 200ms))
      << "xlogo does not show: " << session.logs();
  std::this_thread::sleep_for(xtest::patience(1s)); // mutter's map animation
  with_client = session.screen();

  auto host = start_host(session);
  const Rows road = desktop_test::road_rows(session.screen_height());
  const xtest::Rect scene_area = {0, 32, session.screen_width(), road.end - 32};
  ASSERT_TRUE(scene_plays(session, with_client, scene_area, *host));
  session.xdotool({"mousemove", "100", "700", "click", "1"});
  session.park_pointer();
  for (int look = 0; look < 10; ++look) {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(differing(session.screen(), with_client, inside, 0), 0)
        << "the scene drew over the X window (look " << look << ")";
  }
  EXPECT_TRUE(scene_plays(session, with_client, scene_area, *host)) << "after a click on it";
  stop_host(session, *host);
  EXPECT_NE(host->err().find("no layer shell (zwlr_layer_shell_v1): playing on the session's X "
                             "server " +
                             session.x_display() + " (Xwayland)"),
            std::string::npos)
      << host->err();
  EXPECT_EQ(xtest::count_of(host->err(), "no layer shell"), 1) << host->err();
}

// scripts/run on GNOME's Wayland session takes the same route: the host on Xwayland, not a
// nested server in a window.
TEST(GnomeRoute, ScriptsRunPlaysOnXwayland) {
  xtest::GnomeSession session;
  host_command(session); // the host and xpursuit installed side by side
  xtest::ProcessOptions process = session.client_options();
  process.environment["XPURSUIT_BINARY"] = session.install(XPURSUIT_BINARY);
  const xtest::Image before = session.screen();
  xtest::Process run(session.as_user({XPURSUIT_SOURCE_DIR "/scripts/run"}), process);
  const Rows road = desktop_test::road_rows(session.screen_height());
  ASSERT_TRUE(scene_plays(session, before, {0, 32, session.screen_width(), road.end - 32}, run));
  stop_host(session, run);
  EXPECT_NE(run.err().find("playing as the desktop of Xwayland (" + session.x_display() + ")"),
            std::string::npos)
      << run.err();
}

// ---- GNOME's wallpaper --------------------------------------------------------------

// A picture of two halves, red over green, with a white strip down its left quarter: zoom
// crops the strip to an eighth of the screen, stretched keeps a quarter, and the halves
// meet inside the band between the crowds.
void write_picture(const std::string &path, uint32_t top, uint32_t bottom, uint32_t strip) {
  xtest::Screenshot picture;
  picture.width = 200;
  picture.height = 100;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x)
      picture.pixels.push_back(x < 50 ? strip : y < 50 ? top : bottom);
  xtest::write_ppm(path, picture);
}

std::string uri(const std::string &path) {
  return "'file://" + path + "'";
}

// GNOME's own picture of a setting (before the host runs, nothing covers it), once it has
// drawn it: two looks a moment apart agree.
xtest::Image gnome_draws(xtest::GnomeSession &session, const std::string &key,
                         const std::string &value) {
  session.set("org.gnome.desktop.background", key, value);
  xtest::Image last = session.screen();
  std::this_thread::sleep_for(xtest::patience(1500ms));
  EXPECT_TRUE(xtest::eventually(
      [&] {
        xtest::Image now = session.screen();
        bool same = differing(now, last, crowd_free_band(session), 0) == 0;
        last = now;
        return same;
      },
      10s, 300ms));
  return last;
}

// What GNOME draws for each setting, then the host over it: zoom, stretched, another
// picture, a slideshow naming it; each change followed within seconds, and after --stop
// GNOME's own screen as it was.
TEST(GnomeWallpaper, TheHostDrawsWhatGnomeDrawsAndFollowsItsSettings) {
  xtest::GnomeSession session;
  const std::string first = session.writable_file("first.ppm");
  const std::string second = session.writable_file("second.ppm");
  write_picture(first, 0xc04020, 0x20a040, 0xe0e0e0);
  write_picture(second, 0x3050d0, 0xd0b030, 0x80e0e0);
  const std::string show = session.writable_file("show.xml");
  std::ofstream(show) << "<background>\n  <starttime><year>2000</year><month>1</month>"
                         "<day>1</day><hour>0</hour><minute>0</minute><second>0</second>"
                         "</starttime>\n  <static><duration>4000000000.0</duration><file>"
                      << second
                      << "</file></static>\n  <transition type=\"overlay\"><duration>5.0"
                         "</duration><from>"
                      << second << "</from><to>" << first << "</to></transition>\n</background>\n";

  session.set("org.gnome.desktop.background", "picture-uri", uri(first));
  const xtest::Image stretched = gnome_draws(session, "picture-options", "'stretched'");
  const xtest::Image zoomed = gnome_draws(session, "picture-options", "'zoom'");
  const xtest::Image other = gnome_draws(session, "picture-uri", uri(second));
  ASSERT_GT(differing(stretched, zoomed, crowd_free_band(session)), 20000)
      << "GNOME drew zoom and stretched alike: " << session.logs();
  session.set("org.gnome.desktop.background", "picture-uri", uri(first));
  std::this_thread::sleep_for(xtest::patience(1500ms));

  auto host = start_host(session);
  const Rows road = desktop_test::road_rows(session.screen_height());
  ASSERT_TRUE(scene_plays(session, zoomed, {0, 32, session.screen_width(), road.end - 32}, *host));
  EXPECT_TRUE(band_shows(session, zoomed, "zoom"));
  session.set("org.gnome.desktop.background", "picture-options", "'stretched'");
  EXPECT_TRUE(band_shows(session, stretched, "stretched, set while the host runs"));
  session.set("org.gnome.desktop.background", "picture-options", "'zoom'");
  session.set("org.gnome.desktop.background", "picture-uri", uri(second));
  EXPECT_TRUE(band_shows(session, other, "another picture-uri, set while the host runs"));
  session.set("org.gnome.desktop.background", "picture-uri", uri(first));
  EXPECT_TRUE(band_shows(session, zoomed, "the first picture again"));
  session.set("org.gnome.desktop.background", "picture-uri", uri(show));
  EXPECT_TRUE(band_shows(session, other, "a slideshow whose current picture is the second"));
  EXPECT_TRUE(host->running()) << host->err();

  stop_host(session, *host);
  // GNOME shows the slideshow's picture again, as it did before the host.
  const xtest::Rect below_top_bar = {0, 32, session.screen_width(), session.screen_height() - 32};
  int left = -1;
  EXPECT_TRUE(xtest::eventually(
      [&] {
        left = differing(session.screen(), other, below_top_bar, 0);
        return left == 0;
      },
      10s, 100ms))
      << left << " pixels unlike GNOME's own picture after --stop";
  EXPECT_EQ(host->err().find("wallpaper"), std::string::npos) << host->err();
}

// --wallpaper FILE wins over GNOME's settings, and their changes leave it alone.
TEST(GnomeWallpaper, TheWallpaperOptionWins) {
  xtest::GnomeSession session;
  const std::string first = session.writable_file("first.ppm");
  const std::string mine = session.writable_file("mine.ppm");
  write_picture(first, 0xc04020, 0x20a040, 0xe0e0e0);
  write_picture(mine, 0x3050d0, 0xd0b030, 0x80e0e0);
  session.set("org.gnome.desktop.background", "picture-options", "'stretched'");
  const xtest::Image gnome = gnome_draws(session, "picture-uri", uri(first));
  auto host = std::make_unique<xtest::Process>(
      session.as_user(host_command(session, {"--wallpaper", mine})), session.client_options());
  const xtest::Rect band = crowd_free_band(session);
  // The option's picture fills the screen: the strip's blue-green down the left edge.
  ASSERT_TRUE(
      xtest::eventually([&] { return session.screen().at(4, band.y + 4) == 0x80e0e0; }, 15s, 100ms))
      << host->err();
  session.set("org.gnome.desktop.background", "picture-options", "'zoom'");
  std::this_thread::sleep_for(xtest::patience(2s));
  EXPECT_EQ(session.screen().at(4, band.y + 4), 0x80e0e0u) << "GNOME's change was followed";
  EXPECT_GT(differing(session.screen(), gnome, band), 20000);
  stop_host(session, *host);
}

// GNOME's X11 session: the shell is the Xvfb's window manager and compositor; the host
// plays on it as on any X desktop, over GNOME's picture and following its settings.
TEST(GnomeWallpaper, OnGnomesX11SessionToo) {
  xtest::GnomeOptions options;
  options.x11 = true;
  xtest::GnomeSession session(options);
  const std::string first = session.writable_file("first.ppm");
  write_picture(first, 0xc04020, 0x20a040, 0xe0e0e0);
  session.set("org.gnome.desktop.background", "picture-uri", uri(first));
  const xtest::Image zoomed = gnome_draws(session, "picture-options", "'zoom'");
  const xtest::Image stretched = gnome_draws(session, "picture-options", "'stretched'");
  xtest::ProcessResult needed = session.run(host_command(session, {"--needed"}));
  EXPECT_TRUE(needed.exited && needed.exit_status == 0) << xtest::describe(needed);
  auto host = start_host(session);
  const Rows road = desktop_test::road_rows(session.screen_height());
  ASSERT_TRUE(
      scene_plays(session, stretched, {0, 32, session.screen_width(), road.end - 32}, *host));
  EXPECT_TRUE(band_shows(session, stretched, "stretched"));
  session.set("org.gnome.desktop.background", "picture-options", "'zoom'");
  EXPECT_TRUE(band_shows(session, zoomed, "zoom, set while the host runs"));
  stop_host(session, *host);
  EXPECT_EQ(host->err(), "");
}

// ---- Desktop icons -----------------------------------------------------------------

// GNOME with DING enabled, a text file on its desktop, and an application that text files
// open with, which leaves a mark the test can see; DING's icon found on the screen.
class DingIcons : public testing::Test {
protected:
  static xtest::GnomeOptions with_ding() {
    xtest::GnomeOptions options;
    options.settings = {{"org.gnome.shell", "enabled-extensions", "['ding@rastersoft.com']"},
                        {"org.gnome.shell.extensions.ding", "show-home", "false"},
                        {"org.gnome.shell.extensions.ding", "show-trash", "false"}};
    options.desktop_files = {"alpha.txt"};
    return options;
  }

  DingIcons() : session(with_ding()), opened(session.home() + "/opened") {
    fs::create_directories(session.home() + "/.local/share/applications");
    std::ofstream(session.home() + "/.local/share/applications/xpursuit-mark.desktop")
        << "[Desktop Entry]\nType=Application\nName=Mark\nMimeType=text/plain;\n"
        << "Exec=sh -c 'echo \"$1\" > " << opened << "' sh %f\n";
    std::ofstream(session.home() + "/.config/mimeapps.list")
        << "[Default Applications]\ntext/plain=xpursuit-mark.desktop\n";
  }

  // DING's icon: where the screen differs from the plain wallpaper in the left quarter
  // (DING starts at the top left), below the top bar; false while DING shows none.
  bool find_icon() {
    with_icon = session.screen();
    const unsigned long plain =
        with_icon.at(session.screen_width() - 10, session.screen_height() - 10);
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    for (int y = 32; y < session.screen_height(); ++y)
      for (int x = 0; x < session.screen_width() / 4; ++x)
        if (with_icon.at(x, y) != plain) {
          left = std::min(left, x), right = std::max(right, x);
          top = std::min(top, y), bottom = std::max(bottom, y);
        }
    icon = {left, top, right - left + 1, bottom - top + 1};
    return right >= 0 && icon.width < 200 && icon.height < 200;
  }

  // Whether the icon shows and settles: two looks a second apart find it in the same place
  // (DING fades its window in and lays its icons out as their pictures load).
  bool settle_icon() {
    xtest::Rect last = {};
    return xtest::eventually(
        [&] {
          bool settled = find_icon() && icon.x == last.x && icon.y == last.y &&
                         icon.width == last.width && icon.height == last.height;
          last = icon;
          return settled;
        },
        60s, xtest::patience(1s));
  }

  // The middle of the icon's picture, which DING's window covers whole.
  xtest::Rect icon_core() const {
    return {icon.x + icon.width / 4, icon.y + icon.height / 4, icon.width / 2, icon.height / 2};
  }

  // Whether DING's icon shows over the scene as it did before it: two looks a second apart.
  bool icon_shows_again() {
    int looks = 0;
    return xtest::eventually(
        [&] {
          const xtest::Rect core = icon_core();
          bool shows =
              differing(session.screen(), with_icon, core, 0) < core.width * core.height / 20;
          looks = shows ? looks + 1 : 0;
          return looks == 2;
        },
        60s, xtest::patience(1s));
  }

  // The icon shown and settled, then the host started and playing.
  void SetUp() override {
    ASSERT_TRUE(settle_icon()) << "DING shows no icon, or it does not settle: " << session.logs();
    shown_launches = ding_launches();
    host = start_host(session);
    ASSERT_TRUE(scene_plays(session, with_icon,
                            {0, 32, session.screen_width(), session.screen_height() - 32}, *host));
  }

  void TearDown() override {
    if (host != nullptr) {
      EXPECT_TRUE(host->running()) << host->err();
      stop_host(session, *host);
    }
  }

  // A click of `button`, `count` times, on the icon's picture: the pointer comes first, as
  // a hand's would. The nested shell passes an absolute jump of xdotool's on to its Wayland
  // clients only once a button has been pressed (it moves its cursor, but DING hears of no
  // motion and takes the click where the pointer was before); a relative step is passed on
  // at once, so the pointer ends with a step there and back.
  void click_icon(int button, int count) {
    session.xdotool({"mousemove", std::to_string(icon.x + icon.width / 2),
                     std::to_string(icon.y + icon.height / 3)});
    session.xdotool({"mousemove_relative", "--", "1", "0"});
    session.xdotool({"mousemove_relative", "--", "-1", "0"});
    std::this_thread::sleep_for(xtest::patience(500ms));
    session.xdotool(
        {"click", "--repeat", std::to_string(count), "--delay", "80", std::to_string(button)});
  }

  // How often DING's extension has started DING, by its log line.
  int ding_launches() const {
    std::ifstream log(session.folder() + "/gnome-shell.log");
    std::string line;
    int count = 0;
    while (std::getline(log, line))
      count += line.find("Launching DING process") != std::string::npos;
    return count;
  }

  // DING's extension at times ends DING and starts it again (seen on a loaded machine a
  // second after DING's menu was closed, and while the host started): until the new DING
  // shows its icon, its window is gone, and clicks fall on the desktop beneath. Whether that
  // happened since the icon last showed; if so, once the new DING shows it.
  bool ding_restarted() {
    int launches = ding_launches();
    if (launches == shown_launches)
      return false;
    shown_launches = launches;
    icon_shows_again();
    return true;
  }

  // A double click on the icon, and whether it opened the file; made again when, and only
  // when, DING was started again meanwhile.
  testing::AssertionResult double_click_opens() {
    for (int attempt = 0;; ++attempt) {
      click_icon(1, 2);
      session.park_pointer();
      if (xtest::eventually([&] { return fs::exists(opened); }, 20s, 100ms))
        return testing::AssertionSuccess();
      if (attempt == 2 || !ding_restarted())
        return testing::AssertionFailure() << "the double click opened nothing (DING started "
                                           << ding_launches() << " times): " << session.logs();
    }
  }

  xtest::GnomeSession session;
  const std::string opened;
  xtest::Image with_icon;
  xtest::Rect icon;
  std::unique_ptr<xtest::Process> host;
  int shown_launches = 0; // DING's starts when its icon last showed
};

// DING's window is transparent but for its icons: around them the scene plays, on them
// DING's picture stays as it was; a right click there brings DING's menu over the scene,
// and then a double click opens the file.
TEST_F(DingIcons, TheIconStaysOnTopAndDingTakesClicks) {
  const xtest::Rect core = icon_core();
  // A sprite over the icon would change hundreds of its pixels; the icon's anti-aliased
  // strokes let a passing sprite through faintly at a few. While DING's extension starts
  // DING again (see ding_restarted) its window is gone for a moment: the looks are made
  // again once the new DING shows its icon, and only then.
  const int bound = core.width * core.height / 20;
  int worst = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    worst = 0;
    for (int look = 0; look < 15; ++look) {
      std::this_thread::sleep_for(200ms);
      worst = std::max(worst, differing(session.screen(), with_icon, core, 0));
    }
    if (worst < bound || !ding_restarted())
      break;
  }
  EXPECT_LT(worst, bound) << "the scene covered DING's icon at " << icon.x << "," << icon.y << " "
                          << icon.width << "x" << icon.height << " (DING started "
                          << ding_launches() << " times)";
  // The menu: most of a box right of and below the pointer in one colour the desktop there
  // did not have (the scene's sprites cross a box only here and there).
  click_icon(3, 1);
  const xtest::Rect box = {icon.x + icon.width / 2 + 10, icon.y + icon.height / 3 + 10, 150, 80};
  auto menu_shows = [&] {
    xtest::Image now = session.screen();
    std::map<unsigned long, int> colours;
    for (int y = box.y; y < box.y + box.height; ++y)
      for (int x = box.x; x < box.x + box.width; ++x)
        ++colours[now.at(x, y)];
    for (auto [pixel, count] : colours)
      if (count > box.width * box.height * 6 / 10 && pixel != with_icon.at(box.x, box.y))
        return true;
    return false;
  };
  EXPECT_TRUE(xtest::eventually(menu_shows, 10s, 100ms)) << "no menu from DING over the scene";
  session.xdotool({"key", "Escape"});
  // The menu gone, a double click opens the file.
  EXPECT_TRUE(double_click_opens()) << "after the menu";
}

// A double click on the icon, the first click of the session, opens the file with the
// application its type names, as it does without the host.
TEST_F(DingIcons, ADoubleClickOpensTheFile) {
  ASSERT_TRUE(double_click_opens());
  std::ifstream mark(opened);
  std::string path;
  std::getline(mark, path);
  EXPECT_EQ(fs::path(path).filename(), "alpha.txt");
}

// ---- Monitors --------------------------------------------------------------------

// Two monitors side by side: Xwayland's root spans them and one chase plays across it.
TEST(GnomeMonitors, OneChaseAcrossTwoMonitors) {
  xtest::GnomeOptions options;
  options.monitors = 2;
  xtest::GnomeSession session(options);
  const xtest::Image before = session.screen();
  auto host = start_host(session);
  const int w = session.options().width, h = session.screen_height();
  const Rows road = desktop_test::road_rows(h);
  ASSERT_TRUE(scene_plays(session, before, {0, 32, w, road.end - 32}, *host));
  EXPECT_TRUE(scene_plays(session, before, {w, 32, w, road.end - 32}, *host))
      << "the right monitor";
  // One xpursuit, on a root of both monitors' width.
  int programs = 0;
  for (auto [pid, state] : xtest::children_of_process(host->pid()))
    programs += state != 'Z';
  xtest::ProcessResult size = session.run({"xdpyinfo"});
  EXPECT_NE(size.out.find("dimensions:    " + std::to_string(2 * w) + "x" + std::to_string(h)),
            std::string::npos)
      << size.out.substr(0, 2000);
  EXPECT_EQ(programs, 1);
  stop_host(session, *host);
}

} // namespace
