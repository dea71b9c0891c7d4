// SPDX-License-Identifier: MIT
// The host's icon layer over desktops that draw the wallpaper and the icons in a window of
// their own (pcmanfm --desktop, xfdesktop): the icons and labels always on top of the scene,
// which runs everywhere else; clicks still reach the icons; nothing left after --stop.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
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

// How long the scene is watched over the icons, and how often. Today's fault, the crowd
// growing over the first icon and the cars crossing the others, shows within seconds.
constexpr int watch_samples = 120;
constexpr auto watch_interval = 100ms;

// ---- The desktop's picture ---------------------------------------------------

// The icons: where the desktop's picture with them differs from its picture before they
// were added, outside the client's surroundings.
struct Icons {
  std::vector<char> at; // one per pixel of the screen
  int count = 0;
  xtest::Rect box;              // their bounding box
  int click_x = 0, click_y = 0; // a point on the second icon's picture
};

Icons icons_between(const xtest::DesktopSession &session, const xtest::Image &bare,
                    const xtest::Image &with_icons) {
  const xtest::Rect kept = session.client_surroundings();
  Icons icons;
  icons.at.assign(bare.pixels.size(), 0);
  int left = bare.width, top = bare.height, right = -1, bottom = -1;
  for (int y = 0; y < bare.height; ++y)
    for (int x = 0; x < bare.width; ++x)
      if (!kept.contains(x, y) && bare.at(x, y) != with_icons.at(x, y)) {
        icons.at[static_cast<size_t>(y * bare.width + x)] = 1;
        ++icons.count;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  icons.box = {left, top, right - left + 1, bottom - top + 1};
  // The icons' rows, in runs: the second run from the top that is taller than a label is
  // the second icon's picture; its middle row's middle icon pixel is a point on it.
  std::vector<std::pair<int, int>> runs; // first row, end row
  for (int y = 0; y < bare.height; ++y) {
    bool any = false;
    for (int x = 0; x < bare.width && !any; ++x)
      any = icons.at[static_cast<size_t>(y * bare.width + x)] != 0;
    if (any && (runs.empty() || runs.back().second != y))
      runs.push_back({y, y + 1});
    else if (any)
      runs.back().second = y + 1;
  }
  int tall = 0;
  for (auto [first, end] : runs)
    if (end - first >= 24 && ++tall == 2) {
      icons.click_y = (first + end) / 2;
      std::vector<int> on_row;
      for (int x = 0; x < bare.width; ++x)
        if (icons.at[static_cast<size_t>(icons.click_y * bare.width + x)])
          on_row.push_back(x);
      icons.click_x = on_row[on_row.size() / 2];
      break;
    }
  return icons;
}

// Waits until the desktop shows the files' icons and has stopped drawing.
xtest::Image picture_with_icons(const xtest::DesktopSession &session, const xtest::Image &bare) {
  xtest::Image last;
  xtest::eventually(
      [&] {
        xtest::Image now = session.settled_screen();
        const bool same = now.pixels == last.pixels;
        last = std::move(now);
        return same && desktop_test::differing_pixels(last, bare) > 1000;
      },
      15s, 300ms);
  return last;
}

// ---- What the screen shows while the scene runs --------------------------------

// The screen as the scene leaves it where no sprite is: the desktop with its icons, or, in a
// build with a background colour, that colour around the icons, which stay on top of it.
xtest::Image reference_with_icons(const xtest::DesktopSession &session,
                                  const xtest::Image &with_icons, const Icons &icons) {
  xtest::Image reference = desktop_test::scene_reference(with_icons, session);
  for (size_t at = 0; at < reference.pixels.size(); ++at)
    if (icons.at[at])
      reference.pixels[at] = with_icons.pixels[at];
  return reference;
}

// The part of the screen the icons' column covers, read alone: a sample costs little, and
// many of them fit into the watch.
xtest::Image read_column(const xtest::DesktopSession &session, const xtest::Rect &column) {
  return xtest::read_image(session.display(), session.root(), column.x, column.y, column.width,
                           column.height);
}

// The part of a whole screen's image inside `rect`.
xtest::Image part_of(const xtest::Image &image, const xtest::Rect &rect) {
  xtest::Image part;
  part.x = rect.x;
  part.y = rect.y;
  part.width = rect.width;
  part.height = rect.height;
  for (int y = rect.y; y < rect.y + rect.height; ++y)
    for (int x = rect.x; x < rect.x + rect.width; ++x)
      part.pixels.push_back(image.at(x, y));
  return part;
}

// Icon pixels of the column that don't show the icon now, and their bounding box.
int icons_covered(const xtest::Image &now, const xtest::Image &with_icons, const Icons &icons,
                  std::string *where) {
  xtest::Image covered = now, none = now;
  std::fill(none.pixels.begin(), none.pixels.end(), 0);
  int count = 0;
  for (int y = now.y; y < now.y + now.height; ++y)
    for (int x = now.x; x < now.x + now.width; ++x) {
      const bool hidden = icons.at[static_cast<size_t>(y * with_icons.width + x)] &&
                          now.at(x, y) != with_icons.at(x, y);
      covered.pixels[static_cast<size_t>((y - now.y) * now.width + (x - now.x))] = hidden;
      count += hidden;
    }
  if (count > 0)
    desktop_test::differing_pixels(covered, none, where);
  return count;
}

// Pixels of the screen, icons and the client's surroundings aside, that show the scene.
int scene_elsewhere(const xtest::DesktopSession &session, const xtest::Image &with_icons,
                    const Icons &icons, const desktop_test::SceneColours &colours) {
  const xtest::Image now = session.screen();
  const xtest::Rect kept = session.client_surroundings();
  int count = 0;
  for (size_t at = 0; at < now.pixels.size(); ++at) {
    const int x = static_cast<int>(at) % now.width, y = static_cast<int>(at) / now.width;
    count += !icons.at[at] && !kept.contains(x, y) && now.pixels[at] != with_icons.pixels[at] &&
             colours.contains(now.pixels[at]);
  }
  return count;
}

// Pixels of the column that show neither the bare desktop nor a colour of the scene (0 in
// their place): the icons' pictures and labels as they are now.
std::vector<unsigned long> column_icons(const xtest::Image &now, const xtest::Image &bare,
                                        const desktop_test::SceneColours &colours) {
  std::vector<unsigned long> shown;
  for (int y = now.y; y < now.y + now.height; ++y)
    for (int x = now.x; x < now.x + now.width; ++x) {
      const unsigned long pixel = now.at(x, y);
      shown.push_back(pixel != bare.at(x, y) && !colours.contains(pixel) ? pixel : 0);
    }
  return shown;
}

int count_new(const std::vector<unsigned long> &now, const std::vector<unsigned long> &before) {
  int count = 0;
  for (size_t i = 0; i < now.size(); ++i)
    count += now[i] != 0 && before[i] == 0;
  return count;
}

int count_changed(const std::vector<unsigned long> &a, const std::vector<unsigned long> &b) {
  int count = 0;
  for (size_t i = 0; i < a.size(); ++i)
    count += a[i] != b[i];
  return count;
}

// The host's two windows, its drawing window and the icon layer, lie directly above the icon
// desktop's top-level window (its frame, or itself) in that order, with no mapped window
// between them, and the layer takes no input.
testing::AssertionResult layer_over_the_drawing_window(const xtest::DesktopSession &session) {
  Display *display = session.display();
  const std::vector<xtest::WindowState> tree = xtest::window_tree(display, session.root());
  Window top = session.icon_desktop_window();
  for (bool found = true; found;) {
    found = false;
    for (const xtest::WindowState &state : tree)
      if (state.window == top && state.parent != session.root()) {
        top = state.parent;
        found = true;
      }
  }
  std::vector<const xtest::WindowState *> shown; // viewable root children, bottom up
  for (const xtest::WindowState &state : tree)
    if (state.parent == session.root() && (state.viewable || state.window == top))
      shown.push_back(&state);
  auto at = std::find_if(shown.begin(), shown.end(),
                         [&](const xtest::WindowState *state) { return state->window == top; });
  if (at == shown.end())
    return testing::AssertionFailure() << "the icon desktop's window is not on the root";
  std::ostringstream above;
  for (auto it = at + 1; it != shown.end() && it < at + 3; ++it)
    above << " " << (*it)->window << " \"" << (*it)->name << "\" (" << (*it)->res_class << ")";
  if (shown.end() - at < 3 || at[1]->res_class != "xpursuit-desktop" ||
      at[2]->res_class != "xpursuit-desktop" || !at[2]->override_redirect)
    return testing::AssertionFailure()
           << "above the icon desktop's window, not the host's two:" << above.str();
  int count = -1, ordering = 0;
  XRectangle *input = XShapeGetRectangles(display, at[2]->window, ShapeInput, &count, &ordering);
  if (input != nullptr)
    XFree(input);
  if (count != 0)
    return testing::AssertionFailure()
           << "the icon layer takes input (" << count << " rectangles in its input region)";
  return testing::AssertionSuccess();
}

// The host over an icon desktop that shows the files' icons, in cases that each start from
// a fresh session: the desktop's picture before the icons and with them, the icons found
// between the two, and the host started over them, its layer directly above D.
class IconLayerHost : public testing::TestWithParam<IconCase> {
protected:
  IconLayerHost()
      : name(GetParam().name), session({GetParam().window_manager, GetParam().compositor,
                                        xtest::Wallpaper::feh, GetParam().icon_desktop}),
        colours(desktop_test::scene_colours(session.display())), bare(session.settled_screen()) {}

  void SetUp() override {
    for (const std::string &file : desktop_files)
      std::ofstream(session.desktop_folder() + "/" + file) << file << "\n";
    with_icons = picture_with_icons(session, bare);
    icons = icons_between(session, bare, with_icons);
    ASSERT_GT(icons.count, 1000) << name << ": the desktop shows no icons\n" << session.logs();
    ASSERT_GT(icons.click_y, 0) << name << ": no second icon in " << icons.box.width << "x"
                                << icons.box.height << "+" << icons.box.x << "+" << icons.box.y;
    // The icons' column, with room for a longer label.
    column = {0, 0, std::min(icons.box.x + icons.box.width + 80, bare.width),
              std::min(icons.box.y + icons.box.height + 40, bare.height)};
    column_before = column_icons(part_of(with_icons, column), bare, colours);

    host = desktop_test::start_host(session);
    testing::AssertionResult appeared = desktop_test::scene_appears(
        session, reference_with_icons(session, with_icons, icons), colours, host.get());
    ASSERT_TRUE(appeared) << name << ": " << appeared.message() << "\n" << session.logs();
    testing::AssertionResult placed = layer_over_the_drawing_window(session);
    EXPECT_TRUE(placed) << name << ": " << placed.message();
  }

  // Ends the host with --stop; the screen is the desktop with its icons again. A click on
  // the client first: clicks on the desktop leave the focus there, and the client's frame
  // looked focused before.
  void stop_and_check_the_screen() {
    EXPECT_TRUE(desktop_test::focus_the_client(session, bare.width / 2, bare.height / 2)) << name;
    xtest::ProcessResult stop = desktop_test::stop_host(session);
    EXPECT_TRUE(stop.exited && stop.exit_status == 0)
        << name << ": --stop: " << xtest::describe(stop);
    xtest::ProcessResult ended = host->wait(10s);
    EXPECT_TRUE(ended.exited && ended.exit_status == 0)
        << name << ": the host: " << xtest::describe(ended);
    testing::AssertionResult restored = desktop_test::screen_returns_to(session, with_icons);
    EXPECT_TRUE(restored) << name << ": after --stop " << restored.message();
  }

  const std::string name;
  xtest::DesktopSession session;
  const desktop_test::SceneColours colours;
  const xtest::Image bare; // the desktop before the icons
  xtest::Image with_icons;
  Icons icons;
  xtest::Rect column;                       // the icons' column
  std::vector<unsigned long> column_before; // the icons in it as the desktop drew them
  std::unique_ptr<xtest::Process> host;
};

// The scene plays on while the icons stay on top: in no sample does an icon pixel show
// anything but the icon, and in each tenth the scene shows elsewhere.
TEST_P(IconLayerHost, IconsStayOnTopOfTheScene) {
  int covered_samples = 0, most_covered = 0, least_scene = -1;
  std::string first_where;
  for (int i = 0; i < watch_samples; ++i) {
    if (i > 0)
      xtest::pause_for(watch_interval);
    std::string where;
    const int covered = icons_covered(read_column(session, column), with_icons, icons, &where);
    if (covered > 0 && covered_samples++ == 0)
      first_where =
          "sample " + std::to_string(i) + ": " + std::to_string(covered) + " pixels " + where;
    most_covered = std::max(most_covered, covered);
    if (i % 10 == 0) {
      const int scene = scene_elsewhere(session, with_icons, icons, colours);
      least_scene = least_scene < 0 ? scene : std::min(least_scene, scene);
    }
  }
  EXPECT_EQ(covered_samples, 0) << name << ": the scene covered the icons (" << icons.count
                                << " pixels) in " << covered_samples << " of " << watch_samples
                                << " samples, at most " << most_covered << " pixels; first "
                                << first_where;
  EXPECT_GE(least_scene, 200) << name << ": the scene was hidden in a sample";
  stop_and_check_the_screen();
}

// A renamed icon's new label is on top, and stays there; renamed back, the old label shows
// again.
TEST_P(IconLayerHost, ARenamedIconsLabelIsOnTopAndTheOldOneWhenRenamedBack) {
  const std::string folder = session.desktop_folder() + "/";
  std::filesystem::rename(folder + renamed_file, folder + renamed_file_to);
  int fresh = 0;
  std::vector<unsigned long> shown;
  EXPECT_TRUE(xtest::eventually(
      [&] {
        shown = column_icons(read_column(session, column), bare, colours);
        return (fresh = count_new(shown, column_before)) >= 50;
      },
      20s, 20ms))
      << name << ": the new name of a renamed file shows on " << fresh << " pixels";
  // The desktop may take a moment to draw the label whole, and longer on a loaded machine:
  // the column as it stays, once three looks in a row a moment apart agree.
  int same = 0;
  xtest::eventually(
      [&] {
        xtest::pause_for(150ms);
        const std::vector<unsigned long> now =
            column_icons(read_column(session, column), bare, colours);
        same = now == shown ? same + 1 : 0;
        shown = now;
        return same >= 3;
      },
      20s, 0ms);
  int most_changed = 0, first_changed = -1;
  for (int i = 0; i < 30; ++i) {
    xtest::pause_for(watch_interval);
    const int changed =
        count_changed(column_icons(read_column(session, column), bare, colours), shown);
    if (changed > 0 && first_changed < 0)
      first_changed = i;
    most_changed = std::max(most_changed, changed);
  }
  EXPECT_EQ(most_changed, 0) << name << ": the scene covered up to " << most_changed
                             << " pixels of the icons after the rename, first in sample "
                             << first_changed;
  std::filesystem::rename(folder + renamed_file_to, folder + renamed_file);
  EXPECT_TRUE(xtest::eventually(
      [&] {
        return count_changed(column_icons(read_column(session, column), bare, colours),
                             column_before) == 0;
      },
      20s, 20ms))
      << name << ": the file renamed back still shows another label";
  stop_and_check_the_screen();
}

// A click on an icon reaches the desktop, which selects it: the icon looks selected, on top
// of the scene. A click beside the icons takes the selection away again. The clicks made the
// window manager raise the desktop's window, or focus it: the host's windows are back over
// it, and the scene plays on under the icons.
TEST_P(IconLayerHost, AClickSelectsAnIconOnTopAndClicksLeaveTheLayerOverTheDesktop) {
  EXPECT_TRUE(desktop_test::xdotool(
      session, {"mousemove", std::to_string(icons.click_x), std::to_string(icons.click_y), "click",
                "1", "mousemove", std::to_string(bare.width / 2), std::to_string(bare.height / 2)}))
      << name;
  int fresh = 0;
  EXPECT_TRUE(xtest::eventually(
      [&] {
        return (fresh = count_changed(column_icons(read_column(session, column), bare, colours),
                                      column_before)) >= 50;
      },
      20s, 20ms))
      << name << ": a click at " << icons.click_x << "," << icons.click_y << " selected no icon ("
      << fresh << " pixels changed)\n"
      << session.logs();
  const int empty_x = bare.width - 200, empty_y = bare.height / 2 + 100;
  EXPECT_TRUE(desktop_test::xdotool(
      session, {"mousemove", std::to_string(empty_x), std::to_string(empty_y), "click", "1",
                "mousemove", std::to_string(bare.width / 2), std::to_string(bare.height / 2)}))
      << name;
  EXPECT_TRUE(xtest::eventually(
      [&] {
        return count_changed(column_icons(read_column(session, column), bare, colours),
                             column_before) == 0;
      },
      20s, 20ms))
      << name << ": a click beside the icons left one selected";
  testing::AssertionResult placed = testing::AssertionFailure();
  xtest::eventually([&] { return bool(placed = layer_over_the_drawing_window(session)); }, 20s,
                    20ms);
  EXPECT_TRUE(placed) << name << " after the clicks: " << placed.message();
  // The host may put its windows back over the desktop's a moment before it has copied the
  // desktop's last drawing (the icon deselected) on a loaded machine: the icons as before
  // the clicks first, then the watch.
  int covered = 0;
  std::string where;
  EXPECT_TRUE(xtest::eventually(
      [&] {
        return (covered = icons_covered(read_column(session, column), with_icons, icons, &where)) ==
               0;
      },
      20s, 20ms))
      << name << ": after the clicks the icons never showed as before them: " << covered
      << " pixels differ " << where;
  for (int i = 0; i < 20 && covered == 0; ++i) {
    xtest::pause_for(watch_interval);
    covered = icons_covered(read_column(session, column), with_icons, icons, &where);
    EXPECT_EQ(covered, 0) << name << ": after the clicks the scene covered the icons " << where;
  }
  EXPECT_GE(scene_elsewhere(session, with_icons, icons, colours), 200)
      << name << ": after the clicks the scene is hidden";
  stop_and_check_the_screen();
}

// Without a published wallpaper the icons can't be told from it: the host says so once, and
// the scene plays over the desktop as without the layer, the icons under it.
TEST(IconLayerFallback, WithoutPublishedWallpaperSaysSoOnceAndPlaysOverTheIcons) {
  xtest::DesktopSession session({WindowManager::none, Compositor::none, xtest::Wallpaper::feh,
                                 IconDesktop::pcmanfm, desktop_files});
  const desktop_test::SceneColours colours = desktop_test::scene_colours(session.display());
  const xtest::Image before = session.settled_screen();
  const xtest::Image reference = desktop_test::scene_reference(before, session);
  auto host = desktop_test::start_host(session);
  {
    testing::AssertionResult appeared =
        desktop_test::scene_appears(session, reference, colours, host.get());
    ASSERT_TRUE(appeared) << appeared.message() << "\n" << session.logs();
  }
  // Both names of the wallpaper taken away, as on a desktop program that publishes none.
  for (const char *name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
    XDeleteProperty(session.display(), session.root(), XInternAtom(session.display(), name, False));
  XSync(session.display(), False);
  const std::string said = "publishes no wallpaper";
  EXPECT_TRUE(xtest::eventually(
      [&] { return host->running() && host->err().find(said) != std::string::npos; }, 10s, 50ms))
      << "the host did not say why the icons are under the scene: " << host->err();
  // A build with a background colour loses it to the new background of D, as with any
  // change of wallpaper, and shows the sprites on the desktop's picture from then on.
  if (!colours.has_background) {
    testing::AssertionResult appeared =
        desktop_test::scene_appears(session, reference, colours, host.get());
    EXPECT_TRUE(appeared) << "without the wallpaper: " << appeared.message();
  }
  xtest::ProcessResult stop = desktop_test::stop_host(session);
  EXPECT_TRUE(stop.exited && stop.exit_status == 0) << "--stop: " << xtest::describe(stop);
  xtest::ProcessResult ended = host->wait(10s);
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << "the host: " << xtest::describe(ended);
  EXPECT_EQ(xtest::count_of(ended.err, said), 1) << "the host's messages: " << ended.err;
  testing::AssertionResult restored = desktop_test::screen_returns_to(session, before);
  EXPECT_TRUE(restored) << "after --stop " << restored.message();
}

INSTANTIATE_TEST_SUITE_P(IconDesktops, IconLayerHost, testing::ValuesIn(icon_cases),
                         [](const testing::TestParamInfo<IconCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
