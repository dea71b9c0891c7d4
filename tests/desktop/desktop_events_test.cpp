// SPDX-License-Identifier: MIT
// The host while the desktop changes under it: as xscreensaver's hack, through a wallpaper
// change, a screen size change and a window manager replaced mid-run.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desktop_checks.h"
#include "support/desktop_session.h"
#include "support/program.h"

namespace {

using namespace std::chrono_literals;

const xtest::DesktopOptions plain_openbox = {xtest::WindowManager::openbox, xtest::Compositor::none,
                                             xtest::Wallpaper::feh, xtest::IconDesktop::none};

// Processes whose parent is `parent`, zombies left out.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (auto [pid, state] : xtest::children_of_process(parent))
    if (state != 'Z')
      children.push_back(pid);
  return children;
}

// Processes running the program at `path`.
std::vector<pid_t> processes_running(const std::string &path) {
  std::vector<pid_t> found;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe == path)
      found.push_back(static_cast<pid_t>(std::stol(entry.path().filename())));
  }
  return found;
}

// The common checks on a scene that runs: it moves, leaves no trails, keeps out of the
// client and shows nothing but itself over the reference.
void expect_clean_scene(const xtest::DesktopSession &session, const xtest::Image &reference,
                        const std::string &when) {
  const desktop_test::SceneColours colours = desktop_test::scene_colours(session.display());
  desktop_test::Watch watch = desktop_test::watch_scene(session, reference, colours, 8);
  EXPECT_GE(watch.moves, watch.samples - 2)
      << when << ": the scene stands still: " << watch.describe();
  EXPECT_LE(watch.most_road_changes(), desktop_test::sprite_pixel_bound())
      << when << ": trails on the road: " << watch.describe();
  EXPECT_EQ(watch.client_changes, 0) << when << ": the client changed: " << watch.describe();
  EXPECT_EQ(watch.foreign_pixels, 0)
      << when << ": pixels not of the scene nor the desktop: " << watch.describe();
}

TEST(ScreenSaver, HostAsTheOnlyHackOfXscreensaverPaintsOnTheSaver) {
  xtest::DesktopSession session(plain_openbox);
  // xscreensaver refuses to run hacks as root: as root (CI), the saver runs as nobody.
  const bool root = geteuid() == 0;
  const passwd *user = root ? getpwnam("nobody") : getpwuid(geteuid());
  ASSERT_NE(user, nullptr) << "no user to run xscreensaver as";
  ASSERT_NE(user->pw_uid, 0u);
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;

  // That user must reach the host and the program beside it, and have a home of its own
  // with the saver's settings.
  ASSERT_EQ(chmod(session.folder().c_str(), 0711), 0);
  const std::string programs = session.folder() + "/programs";
  const std::string home = session.folder() + "/saver-home";
  std::filesystem::create_directories(programs);
  std::filesystem::create_directories(home + "/runtime");
  const std::string host = programs + "/xpursuit-desktop";
  std::filesystem::copy_file(desktop_test::host_binary(), host);
  std::filesystem::copy_file(XPURSUIT_BINARY, programs + "/xpursuit");
  chmod(programs.c_str(), 0755);
  chmod((home + "/runtime").c_str(), 0700);
  {
    std::ofstream settings(home + "/.xscreensaver");
    settings << "mode: one\nselected: 0\nlock: False\nfade: False\nunfade: False\n"
             << "splash: False\ntimeout: 0:30:00\ndpmsEnabled: False\n"
             << "grabDesktopImages: False\nprograms: " << host << "\n";
  }
  for (const std::string &path : {home, home + "/runtime", home + "/.xscreensaver"})
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;

  std::vector<std::string> as_saver_user;
  if (root)
    as_saver_user = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                     "--clear-groups", "--"};
  const std::map<std::string, std::optional<std::string>> saver_environment = {
      {"HOME", home},
      {"XDG_RUNTIME_DIR", home + "/runtime"},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_CACHE_HOME", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"USER", user->pw_name},
      {"LOGNAME", user->pw_name}};
  std::vector<std::string> saver = as_saver_user;
  saver.insert(saver.end(), {"xscreensaver", "-no-splash", "-verbose"});
  session.launch("xscreensaver", saver, saver_environment);

  // xscreensaver-command fails until the saver answers on the display.
  std::vector<std::string> activate = as_saver_user;
  activate.insert(activate.end(), {"xscreensaver-command", "-activate"});
  xtest::ProcessOptions command_options = session.process_options();
  for (const auto &[key, value] : saver_environment)
    command_options.environment[key] = value;
  xtest::ProcessResult activated;
  ASSERT_TRUE(xtest::eventually(
      [&] {
        activated = xtest::run(activate, command_options, 20s);
        return activated.exited && activated.exit_status == 0;
      },
      15s, 100ms))
      << "xscreensaver-command -activate: " << xtest::describe(activated) << "\n"
      << session.logs();

  // The saver's window is black; the scene's colours other than black and white show it.
  const desktop_test::SceneColours colours = desktop_test::scene_colours(session.display());
  const unsigned long black = BlackPixel(session.display(), 0);
  const unsigned long white = WhitePixel(session.display(), 0);
  auto scene_pixels = [&](const xtest::Image &image) {
    int count = 0;
    for (unsigned long pixel : image.pixels)
      count += pixel != black && pixel != white && colours.contains(pixel);
    return count;
  };
  int most = 0;
  bool shown = xtest::eventually(
      [&] {
        most = std::max(most, scene_pixels(session.screen()));
        return most >= 100;
      },
      15s, 20ms);
  EXPECT_TRUE(shown) << "no scene on the saver: at most " << most << " pixels in its colours; "
                     << processes_running(host).size() << " host processes running\n"
                     << session.logs();
  if (shown) {
    EXPECT_TRUE(xtest::keeps_animating(session.display(), session.root()))
        << "the scene on the saver stands still";
  }
  EXPECT_EQ(processes_running(host).size(), 1u) << "the saver runs the host as its hack";
}

// The host on plain openbox with feh's wallpaper, its scene shown before the case begins.
class HostOnOpenbox : public testing::Test, public desktop_test::HostOnDesktop {
protected:
  HostOnOpenbox() : HostOnDesktop(plain_openbox) {}
  void SetUp() override { ASSERT_TRUE(start_host()); }
};
class Wallpaper : public HostOnOpenbox {};
class ScreenSize : public HostOnOpenbox {};
class WindowManager : public HostOnOpenbox {};

TEST_F(Wallpaper, AChangeWhileRunningShowsInTheErasedBoxes) {
  // A solid colour of none of the scene's, and unlike every pixel of the first wallpaper.
  const char *second = "#5a3c28";
  ASSERT_FALSE(colours.contains(xtest::named_pixel(session.display(), second)));
  const unsigned long second_pixel = xtest::named_pixel(session.display(), second);
  xtest::ProcessResult set = session.run({"hsetroot", "-solid", second}, 10s);
  ASSERT_TRUE(set.exited && set.exit_status == 0) << xtest::describe(set);

  const desktop_test::Rows road = desktop_test::road_rows(before.height);
  const xtest::Rect kept = session.client_surroundings();
  int on_road = 0;
  bool shows = xtest::eventually(
      [&] {
        xtest::Image now = session.screen();
        on_road = 0;
        for (int y = road.first; y < road.end; ++y)
          for (int x = 0; x < now.width; ++x)
            on_road += !kept.contains(x, y) && now.at(x, y) == second_pixel;
        // More than the boxes of one frame: the sprites have moved on over the new colour.
        return on_road > desktop_test::sprite_pixel_bound();
      },
      10s, 50ms);
  EXPECT_TRUE(shows) << "the new wallpaper shows on only " << on_road
                     << " pixels of the road where the sprites have been";

  // Where no sprite is, the screen is the old wallpaper or the new one, nothing else.
  if (!colours.has_background) {
    xtest::Image now = session.screen();
    int other = 0;
    for (int y = 0; y < now.height; ++y)
      for (int x = 0; x < now.width; ++x) {
        unsigned long pixel = now.at(x, y);
        other += !kept.contains(x, y) && pixel != second_pixel && pixel != reference.at(x, y) &&
                 !colours.contains(pixel);
      }
    EXPECT_EQ(other, 0) << "pixels of neither wallpaper nor the scene";
  }

  stop_and_check();
  // The desktop now shows the new wallpaper; the client and its frame are as they were.
  xtest::Image expected = before;
  for (int y = 0; y < before.height; ++y)
    for (int x = 0; x < before.width; ++x)
      if (!session.client_frame().contains(x, y))
        expected.pixels[static_cast<size_t>(y * before.width + x)] = second_pixel;
  expect_restored(expected);
}

TEST_F(ScreenSize, AnXrandrChangeRestartsTheSceneAtTheNewSize) {
  std::vector<pid_t> first = children_of(host->pid());
  ASSERT_EQ(first.size(), 1u) << "the host runs one xpursuit";

  // Xvfb lists one mode; the smaller one is added and chosen as a user would with xrandr.
  for (std::vector<std::string> step :
       {std::vector<std::string>{"xrandr", "--newmode", "800x600", "40", "800", "840", "968",
                                 "1056", "600", "601", "605", "628"},
        {"xrandr", "--addmode", "screen", "800x600"},
        {"xrandr", "--output", "screen", "--mode", "800x600"}}) {
    xtest::ProcessResult result = session.run(step, 10s);
    ASSERT_TRUE(result.exited && result.exit_status == 0)
        << step[1] << ": " << xtest::describe(result);
  }
  ASSERT_EQ(session.screen().width, 800);

  std::vector<pid_t> now;
  EXPECT_TRUE(xtest::eventually(
      [&] {
        now = children_of(host->pid());
        return now.size() == 1 && now[0] != first[0];
      },
      10s))
      << "xpursuit was not restarted (" << now.size() << " children)";
  Window drawing =
      xtest::find_window_with_class(session.display(), session.root(), "xpursuit-desktop");
  xtest::Rect rect;
  EXPECT_TRUE(xtest::eventually(
      [&] {
        rect = xtest::root_rect(session.display(), drawing);
        return rect.width == 800 && rect.height == 600;
      },
      20s))
      << "the host's window is " << rect.width << "x" << rect.height;

  // The wallpaper pixmap is still the old size; the new scene runs over what shows now.
  const xtest::Image resized = session.screen();
  xtest::Image small_reference = resized;
  for (int y = 0; y < resized.height; ++y)
    for (int x = 0; x < resized.width; ++x)
      small_reference.pixels[static_cast<size_t>(y * resized.width + x)] = reference.at(x, y);
  ASSERT_TRUE(desktop_test::scene_appears(session, small_reference, colours, host.get()));
  expect_clean_scene(session, small_reference, "at 800x600");
  stop_and_check();
}

TEST_F(WindowManager, OpenboxReplacedMidRunLeavesTheSceneVisible) {
  const Window previous = session.selection_owner("WM_S0");
  const Window old_frame = session.client_parent();
  session.launch("openbox-replacing", {"openbox", "--replace", "--sm-disable"});
  session.wait_for_window_manager(previous);
  // The old openbox leaves, giving the client back to the root, and the new one frames it
  // again; until then the client is briefly off the screen.
  EXPECT_TRUE(
      xtest::eventually([&] { return !session.running(session.window_manager_pid()); }, 10s))
      << "the replaced openbox is still running";
  EXPECT_TRUE(xtest::eventually(
      [&] { return session.client_framed() && session.client_parent() != old_frame; }, 10s))
      << "the new openbox never framed the client";
  // The scene may pause while D changes hands; it must come back.
  ASSERT_TRUE(desktop_test::scene_appears(session, reference, colours, host.get()))
      << "after openbox --replace\n"
      << session.logs();
  expect_clean_scene(session, reference, "after openbox --replace");
  stop_and_check();
  // The new openbox leaves the client unfocused: its title bar is drawn inactive. The rest
  // of the screen, the client included, is as before.
  xtest::Image expected = before;
  const xtest::Image now = session.settled_screen();
  const xtest::Rect frame = session.client_frame(), client = session.client();
  for (int y = 0; y < before.height; ++y)
    for (int x = 0; x < before.width; ++x)
      if (frame.contains(x, y) && !client.contains(x, y))
        expected.pixels[static_cast<size_t>(y * before.width + x)] = now.at(x, y);
  expect_restored(expected);
}

} // namespace
