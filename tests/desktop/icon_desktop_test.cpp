// SPDX-License-Identifier: MIT
// The host over desktops that draw the wallpaper and the icons in a window of their own
// (pcmanfm --desktop, xfdesktop): the scene between the wallpaper and the icons, every click
// still reaching the icons and the desktop's menu, through restarts of the desktop program.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_checks.h"
#include "support/desktop_session.h"
#include "support/patience.h"
#include "support/program.h"

namespace {

using namespace std::chrono_literals;
using xtest::Compositor;
using xtest::IconDesktop;
using xtest::WindowManager;

using desktop_test::desktop_files;
using desktop_test::icon_cases;
using desktop_test::IconCase;
using desktop_test::renamed_file;
using desktop_test::renamed_file_to;

// A fourth icon, added later, lies between the crowds too.
const char added_file[] = "delta.txt";

// An empty spot of the desktop, away from the icons and the client. Between clicks the
// pointer goes back to the middle of the screen, where Xvfb starts it: the desktop showed no
// pointer's hover there before.
constexpr int empty_x = 800, empty_y = 600;

std::string point_text(int x, int y) {
  return std::to_string(x) + "," + std::to_string(y);
}

// ---- What the desktop shows -------------------------------------------------

// The icons on the screen before the host: what differs from the wallpaper the desktop
// program was given, outside the client and its surroundings.
struct Icons {
  std::vector<char> at;         // one per pixel of the screen: 1 on an icon
  int between_crowds = 0;       // how many of those lie in rows only moving sprites cover
  xtest::Rect column;           // the icons' column between the crowds, with room for a label
  int click_x = 0, click_y = 0; // a point well inside an icon between the crowds
};

Icons find_icons(const xtest::DesktopSession &session, const xtest::Image &before) {
  const xtest::Image wallpaper = session.wallpaper_pixels();
  const xtest::Rect kept = session.client_surroundings();
  const desktop_test::Rows rows = desktop_test::crowd_free_rows(before.height);
  Icons icons;
  icons.at.assign(before.pixels.size(), 0);
  if (wallpaper.width != before.width || wallpaper.height != before.height)
    return icons;
  int right = -1, busiest_row = -1, busiest_count = 0;
  for (int y = 0; y < before.height; ++y) {
    std::vector<int> on_row;
    for (int x = 0; x < before.width; ++x) {
      if (kept.contains(x, y) || before.at(x, y) == wallpaper.at(x, y))
        continue;
      icons.at[static_cast<size_t>(y * before.width + x)] = 1;
      if (y >= rows.first && y < rows.end)
        on_row.push_back(x);
    }
    icons.between_crowds += static_cast<int>(on_row.size());
    if (!on_row.empty())
      right = std::max(right, on_row.back());
    // The row richest in icon pixels crosses an icon's picture or its label; its middle
    // pixel is a point of that icon.
    if (static_cast<int>(on_row.size()) > busiest_count) {
      busiest_count = static_cast<int>(on_row.size());
      busiest_row = y;
      icons.click_x = on_row[on_row.size() / 2];
    }
  }
  icons.click_y = busiest_row;
  icons.column = {0, rows.first, std::min(right + 40, before.width), rows.end - rows.first};
  return icons;
}

// Pixels between the crowds (outside the client's surroundings) that differ from the
// reference in every one of several screens taken a while apart, and show a colour of none
// of the scene's in at least one. Sprites move on, or stand still in the scene's colours (a
// build of speed 0 parks the cars): these are the desktop hidden, or a stale picture of it.
struct Lasting {
  int on_icons = 0, elsewhere = 0;
  std::string where;
  unsigned long commonest = 0; // the pixel value most of them show now
  int commonest_count = 0;
  std::string describe() const {
    std::ostringstream text;
    text << on_icons << " pixels of icons and " << elsewhere << " others stay unlike the desktop";
    if (on_icons + elsewhere > 0)
      text << " " << where << ", " << commonest_count << " of them now " << std::hex << commonest;
    return text.str();
  }
};

Lasting lasting_changes(const xtest::DesktopSession &session, const xtest::Image &reference,
                        const Icons &icons, const desktop_test::SceneColours &colours) {
  const xtest::Rect kept = session.client_surroundings();
  const desktop_test::Rows rows = desktop_test::crowd_free_rows(reference.height);
  std::vector<char> changed(reference.pixels.size(), 1), foreign(reference.pixels.size(), 0);
  xtest::Image now;
  for (int sample = 0; sample < 6; ++sample) {
    if (sample > 0)
      xtest::pause_for(250ms);
    now = session.screen();
    for (size_t at = 0; at < changed.size(); ++at) {
      changed[at] = changed[at] && now.pixels[at] != reference.pixels[at];
      foreign[at] = foreign[at] || !colours.contains(now.pixels[at]);
    }
  }
  Lasting lasting;
  std::map<unsigned long, int> shown;
  xtest::Image mask = reference; // the lasting changes as an image, for their bounding box
  for (int y = 0; y < reference.height; ++y)
    for (int x = 0; x < reference.width; ++x) {
      const size_t at = static_cast<size_t>(y * reference.width + x);
      const bool counted =
          changed[at] && foreign[at] && y >= rows.first && y < rows.end && !kept.contains(x, y);
      mask.pixels[at] = counted;
      if (counted) {
        ++(icons.at[at] ? lasting.on_icons : lasting.elsewhere);
        ++shown[now.pixels[at]];
      }
    }
  for (auto [pixel, count] : shown)
    if (count > lasting.commonest_count) {
      lasting.commonest = pixel;
      lasting.commonest_count = count;
    }
  xtest::Image none = mask;
  std::fill(none.pixels.begin(), none.pixels.end(), 0);
  desktop_test::differing_pixels(mask, none, &lasting.where);
  return lasting;
}

void expect_desktop_shows(const xtest::DesktopSession &session, const xtest::Image &reference,
                          const Icons &icons, const desktop_test::SceneColours &colours,
                          const std::string &when) {
  const Lasting lasting = lasting_changes(session, reference, icons, colours);
  EXPECT_EQ(lasting.on_icons, 0) << when
                                 << ": the icons are hidden or stale: " << lasting.describe();
  EXPECT_EQ(lasting.elsewhere, 0) << when
                                  << ": the wallpaper is hidden or stale: " << lasting.describe();
}

// Pixels in the scene's colours unlike the reference, outside the client's surroundings.
int scene_pixels(const xtest::DesktopSession &session, const xtest::Image &reference,
                 const desktop_test::SceneColours &colours) {
  const xtest::Image now = session.screen();
  const xtest::Rect kept = session.client_surroundings();
  int count = 0;
  for (int y = 0; y < now.height; ++y)
    for (int x = 0; x < now.width; ++x)
      count += !kept.contains(x, y) && now.at(x, y) != reference.at(x, y) &&
               colours.contains(now.at(x, y));
  return count;
}

// The scene shows, and then in each of several screens in a row.
testing::AssertionResult stays_visible(const xtest::DesktopSession &session,
                                       const xtest::Image &reference,
                                       const desktop_test::SceneColours &colours) {
  const int enough = 200; // a few sprites; the crowds alone are thousands
  int count = 0;
  if (!xtest::eventually(
          [&] {
            count = scene_pixels(session, reference, colours);
            return count >= enough;
          },
          20s, 20ms))
    return testing::AssertionFailure() << "the scene is hidden: " << count << " pixels of it";
  for (int sample = 0; sample < 5; ++sample) {
    xtest::pause_for(100ms);
    count = scene_pixels(session, reference, colours);
    if (count < enough)
      return testing::AssertionFailure()
             << "the scene showed, then was hidden again: " << count << " pixels of it";
  }
  return testing::AssertionSuccess();
}

// ---- Where the host's window is ---------------------------------------------

// D, in a window tree: the host's window that is not its icon layer.
std::optional<xtest::WindowState> host_window(const std::vector<xtest::WindowState> &tree) {
  for (const xtest::WindowState &state : tree)
    if (state.res_class == "xpursuit-desktop" && state.name == "xpursuit-desktop")
      return state;
  return std::nullopt;
}

// D lies directly above the icon desktop's top-level window (its frame, or itself) with no
// mapped window between, is override-redirect, and takes no input.
testing::AssertionResult over_the_icon_desktop(const xtest::DesktopSession &session) {
  Display *display = session.display();
  const Window icon_window = session.icon_desktop_window();
  std::vector<xtest::WindowState> tree = xtest::window_tree(display, session.root());
  auto find = [&](Window window) {
    return std::find_if(tree.begin(), tree.end(),
                        [&](const xtest::WindowState &state) { return state.window == window; });
  };
  const std::optional<xtest::WindowState> drawing = host_window(tree);
  if (!drawing || !drawing->viewable)
    return testing::AssertionFailure() << "the host's window is not viewable";
  auto top = find(icon_window);
  while (top != tree.end() && top->parent != session.root())
    top = find(top->parent);
  if (top == tree.end())
    return testing::AssertionFailure() << "the icon desktop's window is gone";
  if (drawing->parent != session.root())
    return testing::AssertionFailure() << "the host's window is in a frame (managed)";
  if (!drawing->override_redirect)
    return testing::AssertionFailure() << "the host's window is not override-redirect";
  // Among the root's children, from the bottom up.
  std::vector<xtest::WindowState> children;
  for (const xtest::WindowState &state : tree)
    if (state.parent == session.root())
      children.push_back(state);
  auto position = [&](Window window) {
    return std::find_if(children.begin(), children.end(),
                        [&](const xtest::WindowState &state) { return state.window == window; }) -
           children.begin();
  };
  const auto below = position(top->window), at = position(drawing->window);
  if (at < below)
    return testing::AssertionFailure() << "the host's window is below the icon desktop's";
  for (auto i = below + 1; i < at; ++i)
    if (children[static_cast<size_t>(i)].viewable)
      return testing::AssertionFailure()
             << "window " << children[static_cast<size_t>(i)].window << " \""
             << children[static_cast<size_t>(i)].name << "\" ("
             << children[static_cast<size_t>(i)].res_class
             << ") lies between the icon desktop's window and the host's";
  int count = -1, ordering = 0;
  XRectangle *input = XShapeGetRectangles(display, drawing->window, ShapeInput, &count, &ordering);
  if (input != nullptr)
    XFree(input);
  if (count != 0)
    return testing::AssertionFailure()
           << "the host's window takes input (" << count << " rectangles in its input region)";
  return testing::AssertionSuccess();
}

testing::AssertionResult comes_over_the_icon_desktop(const xtest::DesktopSession &session) {
  testing::AssertionResult result = testing::AssertionFailure();
  xtest::eventually([&] { return bool(result = over_the_icon_desktop(session)); }, 20s, 20ms);
  return result;
}

// ---- Driving the desktop ------------------------------------------------------

std::set<Window> windows_where(const xtest::DesktopSession &session,
                               bool (*wanted)(const xtest::WindowState &)) {
  std::set<Window> found;
  for (const xtest::WindowState &state : xtest::window_tree(session.display(), session.root()))
    if (wanted(state))
      found.insert(state.window);
  return found;
}

// A menu: a viewable override-redirect window on the root, larger than a tooltip, not D.
bool is_menu(const xtest::WindowState &state) {
  return state.viewable && state.override_redirect && state.res_class != "xpursuit-desktop" &&
         state.rect.width >= 40 && state.rect.height >= 40;
}

// A window a program showed, a dialog say: viewable, named by class, managed.
bool is_shown_window(const xtest::WindowState &state) {
  return state.viewable && !state.override_redirect && !state.res_class.empty() &&
         state.res_class != "xpursuit-desktop";
}

// The first window meeting `wanted` that is not among `known`, once one shows.
std::optional<xtest::WindowState> new_window(const xtest::DesktopSession &session,
                                             const std::set<Window> &known,
                                             bool (*wanted)(const xtest::WindowState &)) {
  for (const xtest::WindowState &state : xtest::window_tree(session.display(), session.root()))
    if (wanted(state) && known.count(state.window) == 0)
      return state;
  return std::nullopt;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Pixels of the icons' column, where the wallpaper showed before, that are now in no colour
// of the scene and not the wallpaper: an icon that was not there.
int new_icon_pixels(const xtest::DesktopSession &session, const xtest::Image &before,
                    const Icons &icons, const desktop_test::SceneColours &colours) {
  const xtest::Image now = session.screen();
  int count = 0;
  for (int y = icons.column.y; y < icons.column.y + icons.column.height; ++y)
    for (int x = icons.column.x; x < icons.column.x + icons.column.width; ++x)
      count += !icons.at[static_cast<size_t>(y * before.width + x)] &&
               now.at(x, y) != before.at(x, y) && !colours.contains(now.at(x, y));
  return count;
}

// The host over an icon desktop, in steps that each start from a fresh session: the icons
// found on the screen before the host, and the host over them.
class IconDesktopHost : public testing::TestWithParam<IconCase>,
                        public desktop_test::HostOnDesktop {
protected:
  IconDesktopHost()
      : HostOnDesktop({GetParam().window_manager, GetParam().compositor, xtest::Wallpaper::feh,
                       GetParam().icon_desktop, desktop_files},
                      GetParam().name),
        name(GetParam().name) {}

  void SetUp() override {
    if (colours.has_background)
      GTEST_SKIP() << "a build with a background colour paints all of D in it, over the icons";
    icons = find_icons(session, before);
    ASSERT_GT(icons.between_crowds, 500)
        << name << ": the desktop shows no icons between the crowds\n"
        << session.logs();
  }

  // Starts the host over the icons: the scene shows, and D lies over the desktop's window.
  testing::AssertionResult start_over_the_icons() {
    testing::AssertionResult appeared = start_host(&before);
    if (!appeared)
      return appeared;
    testing::AssertionResult placed = comes_over_the_icon_desktop(session);
    if (!placed)
      return testing::AssertionFailure() << name << ": " << placed.message();
    return testing::AssertionSuccess();
  }

  // The clicks made the window manager raise the desktop's window, or focus it: D is back
  // over it at once. The pointer goes back to where it was, off the icons.
  void expect_back_over_the_icons_after_clicks() {
    EXPECT_TRUE(desktop_test::xdotool(session, {"mousemove", std::to_string(before.width / 2),
                                                std::to_string(before.height / 2)}))
        << name;
    testing::AssertionResult placed = comes_over_the_icon_desktop(session);
    EXPECT_TRUE(placed) << name << " after the clicks: " << placed.message();
    testing::AssertionResult visible = stays_visible(session, before, colours);
    EXPECT_TRUE(visible) << name << " after the clicks: " << visible.message();
  }

  // Ends the desktop program and starts it again: its new window is picked up and the scene
  // shows over the icons once more. Until then xfwm4's compositor may still show the client
  // as it was while the program was gone.
  void restart_the_desktop_program(bool expect_d_waited = false) {
    session.end_icon_desktop();
    if (expect_d_waited) {
      // The host hands D to the window manager within milliseconds when it stops waiting:
      // a second of looks would see it.
      std::optional<xtest::WindowState> drawing;
      const bool handed = xtest::eventually(
          [&] {
            drawing = host_window(xtest::window_tree(session.display(), session.root()));
            return !drawing || drawing->parent != session.root() || !drawing->override_redirect;
          },
          1s, 20ms);
      EXPECT_FALSE(handed) << name << ": D did not wait on the root, override-redirect, for "
                           << "the desktop program to come back";
    }
    session.start_icon_desktop();
    testing::AssertionResult placed = comes_over_the_icon_desktop(session);
    EXPECT_TRUE(placed) << name << " after the restart: " << placed.message();
    testing::AssertionResult appeared =
        desktop_test::scene_appears(session, before, colours, host.get());
    EXPECT_TRUE(appeared) << name << " after the restart: " << appeared.message();
  }

  // Ends the host; the screen is as before it. A click on the client first: clicks on the
  // desktop leave the focus there, and the client's frame looked focused before.
  void stop_and_check_the_screen() {
    EXPECT_TRUE(desktop_test::focus_the_client(session, before.width / 2, before.height / 2))
        << name;
    stop_and_check();
    expect_restored(before);
  }

  const std::string name;
  Icons icons;
};

// The desktop's window hides the root; without a compositor that is the reason.
TEST_P(IconDesktopHost, NeededSaysTheDesktopWindowCoversTheRoot) {
  xtest::ProcessResult needed =
      xtest::run({desktop_test::host_binary(), "--needed", "-display", session.display_name()},
                 session.process_options(), 10s);
  EXPECT_TRUE(needed.exited && needed.exit_status == 0 && needed.out.starts_with("needed: "))
      << name << ": --needed: " << xtest::describe(needed);
  if (GetParam().compositor == Compositor::none) {
    EXPECT_NE(needed.out.find("a desktop program's window covers the root"), std::string::npos)
        << name << ": --needed: " << needed.out;
  }
}

TEST_P(IconDesktopHost, SceneShowsBetweenTheWallpaperAndTheIcons) {
  {
    testing::AssertionResult appeared = start_host(&before);
    EXPECT_TRUE(appeared) << appeared.message();
  }
  {
    testing::AssertionResult placed = comes_over_the_icon_desktop(session);
    EXPECT_TRUE(placed) << name << ": " << placed.message();
  }
  expect_desktop_shows(session, before, icons, colours, name);
  {
    desktop_test::Watch watch = desktop_test::watch_scene(session, before, colours, 6);
    EXPECT_GE(watch.moves, watch.samples - 2)
        << name << ": the scene stands still: " << watch.describe();
    EXPECT_EQ(watch.client_changes, 0)
        << name << ": the scene reached into the client window: " << watch.describe();
  }
  stop_and_check_the_screen();
}

// A right-click on the empty desktop opens the desktop program's menu.
TEST_P(IconDesktopHost, RightClickOpensTheDesktopMenu) {
  ASSERT_TRUE(start_over_the_icons());
  const std::set<Window> known = windows_where(session, is_menu);
  ASSERT_TRUE(desktop_test::xdotool(
      session, {"mousemove", std::to_string(empty_x), std::to_string(empty_y), "click", "3"}))
      << name;
  std::optional<xtest::WindowState> menu;
  EXPECT_TRUE(xtest::eventually([&] { return bool(menu = new_window(session, known, is_menu)); },
                                20s, 20ms))
      << name << ": a right-click at " << point_text(empty_x, empty_y) << " opened no menu\n"
      << session.logs();
  if (menu) {
    desktop_test::Watch watch = desktop_test::watch_scene(session, before, colours, 5);
    EXPECT_GE(watch.moves, watch.samples - 2)
        << name << ": the scene stands still under the menu: " << watch.describe();
    EXPECT_TRUE(desktop_test::xdotool(session, {"key", "Escape"})) << name;
    EXPECT_TRUE(xtest::eventually(
        [&] { return windows_where(session, is_menu).count(menu->window) == 0; }, 20s))
        << name << ": Escape left the menu open";
  }
  expect_back_over_the_icons_after_clicks();
  stop_and_check_the_screen();
}

// A double click on an icon opens its file: pcmanfm with the session's application for text
// files, which copies it; xfdesktop, without Thunar, says so in a dialog.
TEST_P(IconDesktopHost, DoubleClickOpensAnIcon) {
  ASSERT_TRUE(start_over_the_icons());
  const std::set<Window> known = windows_where(session, is_shown_window);
  ASSERT_TRUE(desktop_test::xdotool(session, {"mousemove", std::to_string(icons.click_x),
                                              std::to_string(icons.click_y), "click", "--repeat",
                                              "2", "--delay", "80", "1"}))
      << name;
  std::optional<xtest::WindowState> shown;
  bool copied = false;
  EXPECT_TRUE(xtest::eventually(
      [&] {
        copied = std::filesystem::exists(session.opened_copy());
        shown = new_window(session, known, is_shown_window);
        return copied || shown;
      },
      20s, 20ms))
      << name << ": a double click at " << point_text(icons.click_x, icons.click_y)
      << " opened nothing\n"
      << session.logs();
  if (copied) {
    const std::string content = read_file(session.opened_copy());
    EXPECT_NE(std::find(desktop_files.begin(), desktop_files.end(),
                        content.substr(0, content.find('\n'))),
              desktop_files.end())
        << name << ": the file opened holds \"" << content << "\"";
  }
  {
    desktop_test::Watch watch = desktop_test::watch_scene(session, before, colours, 5);
    EXPECT_GE(watch.moves, watch.samples - 2)
        << name << ": the scene stands still after the double click: " << watch.describe();
  }
  expect_back_over_the_icons_after_clicks();
  // The icon stays selected, and xfdesktop's dialog open (with it xfdesktop outlives SIGTERM,
  // and is killed): the desktop program is started again for the screen to be as before.
  restart_the_desktop_program();
  stop_and_check_the_screen();
}

// Without the desktop program the scene runs over the plain wallpaper: no stale icons. Both
// programs publish a wallpaper pixmap of their own in _XROOTPMAP_ID, which goes with them;
// pcmanfm leaves the property behind naming it, and so does xfdesktop when it is killed.
// ESETROOT_PMAP_ID still names the session's own wallpaper.
TEST_P(IconDesktopHost, SceneRunsOverThePlainWallpaperWithoutTheDesktopProgram) {
  ASSERT_TRUE(start_over_the_icons());
  session.end_icon_desktop();
  const xtest::Image plain = desktop_test::scene_reference(before, session);
  testing::AssertionResult appeared =
      desktop_test::scene_appears(session, plain, colours, host.get());
  EXPECT_TRUE(appeared) << name << " without the desktop program: " << appeared.message();
  expect_desktop_shows(session, plain, icons, colours, name + " without the desktop program");
  // Once the host stops waiting for the program to come back (10 s), D goes back to the
  // window manager, which frames it among its desktop windows.
  if (GetParam().window_manager != WindowManager::none) {
    std::optional<xtest::WindowState> drawing;
    EXPECT_TRUE(xtest::eventually(
        [&] {
          drawing = host_window(xtest::window_tree(session.display(), session.root()));
          return drawing && drawing->parent != session.root();
        },
        20s))
        << name << ": the window manager never framed D after the desktop program ended";
  }
  // Started again, for the screen to be as before the host.
  restart_the_desktop_program();
  stop_and_check_the_screen();
}

// Started again, the desktop program's new window is picked up, and the icons show as at first.
// Meanwhile D waits where it was, never handed to the window manager: being adopted and let go
// again while the new window was framed left xfwm4's compositor hiding the client at times.
TEST_P(IconDesktopHost, ARestartedDesktopProgramIsPickedUp) {
  ASSERT_TRUE(start_over_the_icons());
  restart_the_desktop_program(true);
  expect_desktop_shows(session, before, icons, colours, name + " after the restart");
  stop_and_check_the_screen();
}

// An icon added shows, and its removal goes.
TEST_P(IconDesktopHost, AnAddedIconShowsAndGoesWhenRemoved) {
  ASSERT_TRUE(start_over_the_icons());
  const std::string added = session.desktop_folder() + "/" + added_file;
  std::ofstream(added) << added_file << "\n";
  int pixels = 0;
  EXPECT_TRUE(xtest::eventually(
      [&] { return (pixels = new_icon_pixels(session, before, icons, colours)) >= 200; }, 20s,
      20ms))
      << name << ": the icon of a new file shows on " << pixels << " pixels";
  std::filesystem::remove(added);
  EXPECT_TRUE(xtest::eventually(
      [&] { return (pixels = new_icon_pixels(session, before, icons, colours)) == 0; }, 20s, 20ms))
      << name << ": the icon of a removed file still shows on " << pixels << " pixels";
  stop_and_check_the_screen();
}

// So does a renamed icon's longer label, and the old one when it is renamed back.
TEST_P(IconDesktopHost, ARenamedIconShowsItsNewLabelAndTheOldOneWhenRenamedBack) {
  ASSERT_TRUE(start_over_the_icons());
  const std::string folder = session.desktop_folder() + "/";
  std::filesystem::rename(folder + renamed_file, folder + renamed_file_to);
  int pixels = 0;
  EXPECT_TRUE(xtest::eventually(
      [&] { return (pixels = new_icon_pixels(session, before, icons, colours)) >= 50; }, 20s, 20ms))
      << name << ": the new name of a renamed file shows on " << pixels << " pixels";
  std::filesystem::rename(folder + renamed_file_to, folder + renamed_file);
  EXPECT_TRUE(xtest::eventually(
      [&] { return (pixels = new_icon_pixels(session, before, icons, colours)) == 0; }, 20s, 20ms))
      << name << ": the file renamed back still shows its other name on " << pixels << " pixels";
  stop_and_check_the_screen();
}

INSTANTIATE_TEST_SUITE_P(IconDesktops, IconDesktopHost, testing::ValuesIn(icon_cases),
                         [](const testing::TestParamInfo<IconCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
