// SPDX-License-Identifier: MIT
// The host on each desktop of the matrix (window manager x compositor): the scene shows over
// the wallpaper, erases cleanly, never touches the client window and leaves no trace.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include <ostream>
#include <string>

#include "desktop_checks.h"
#include "support/desktop_session.h"
#include "support/program.h"

namespace {

using namespace std::chrono_literals;
using xtest::Compositor;
using xtest::Wallpaper;
using xtest::WindowManager;

// One row of the matrix; `name` labels the ctest case and prefixes every failure message below.
struct Desktop {
  const char *name;
  WindowManager window_manager;
  Compositor compositor;
  Wallpaper wallpaper;
};

// Every window manager runs bare, under picom and under xcompmgr, and the wallpaper setter varies
// so each window manager meets both feh and hsetroot. Names must stay unique and hold only
// letters, digits and underscores, since they become gtest case names.
const Desktop desktops[] = {
    {"openbox", WindowManager::openbox, Compositor::none, Wallpaper::feh},
    {"openbox_picom", WindowManager::openbox, Compositor::picom, Wallpaper::feh},
    {"openbox_xcompmgr", WindowManager::openbox, Compositor::xcompmgr, Wallpaper::hsetroot},
    {"fvwm", WindowManager::fvwm, Compositor::none, Wallpaper::hsetroot},
    {"fvwm_picom", WindowManager::fvwm, Compositor::picom, Wallpaper::hsetroot},
    {"fvwm_xcompmgr", WindowManager::fvwm, Compositor::xcompmgr, Wallpaper::feh},
    {"i3", WindowManager::i3, Compositor::none, Wallpaper::feh},
    {"i3_picom", WindowManager::i3, Compositor::picom, Wallpaper::hsetroot},
    {"i3_xcompmgr", WindowManager::i3, Compositor::xcompmgr, Wallpaper::feh},
    {"xfwm4", WindowManager::xfwm4, Compositor::none, Wallpaper::hsetroot},
    {"xfwm4_picom", WindowManager::xfwm4, Compositor::picom, Wallpaper::feh},
    {"xfwm4_xcompmgr", WindowManager::xfwm4, Compositor::xcompmgr, Wallpaper::hsetroot},
    {"xfwm4_own_compositor", WindowManager::xfwm4, Compositor::xfwm4, Wallpaper::feh},
    {"ctwm_virtual_screens", WindowManager::ctwm, Compositor::none, Wallpaper::hsetroot},
    {"no_window_manager", WindowManager::none, Compositor::none, Wallpaper::feh},
};

// The case's name in ctest's list, in place of the bytes of the record.
void PrintTo(const Desktop &desktop, std::ostream *out) {
  *out << desktop.name;
}

class DesktopMatrix : public testing::TestWithParam<Desktop>, public desktop_test::HostOnDesktop {
protected:
  // The base is built from the row before the test body runs, with no icon desktop.
  DesktopMatrix()
      : HostOnDesktop({GetParam().window_manager, GetParam().compositor, GetParam().wallpaper,
                       xtest::IconDesktop::none},
                      GetParam().name) {}
};

TEST_P(DesktopMatrix, SceneShowsErasesCleanlyAndLeavesNoTrace) {
  const Desktop &desktop = GetParam();
  bool shown = false;
  {
    // Scoped so that only the bool outlives the assertion result.
    testing::AssertionResult appeared = start_host();
    EXPECT_TRUE(appeared) << appeared.message();
    shown = appeared;
  }
  // When the scene never appeared, watching is skipped, but stopping and the restore check still
  // run, so a failed start is still checked for leftovers.
  if (shown) {
    desktop_test::Watch watch = desktop_test::watch_scene(session, reference, colours, 8);
    // Tolerates up to two samples in which nothing moved.
    EXPECT_GE(watch.moves, watch.samples - 2)
        << desktop.name << ": the scene stands still: " << watch.describe();
    // Road pixels that differ from the wallpaper beyond what the sprites can cover at once are
    // trails the erase left behind.
    EXPECT_LE(watch.most_road_changes(), desktop_test::sprite_pixel_bound())
        << desktop.name << ": more of the road differs from the wallpaper than the sprites "
        << "can cover (trails): " << watch.describe();
    EXPECT_EQ(watch.client_changes, 0)
        << desktop.name << ": the scene reached into the client window: " << watch.describe();
    EXPECT_EQ(watch.foreign_pixels, 0)
        << desktop.name << ": where the scene is not, the screen is not the desktop beneath "
        << "it: " << watch.describe();
  }
  // Stopping comes first so that `before` is compared with a desktop the host has left.
  stop_and_check();
  expect_restored(before);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopMatrix, testing::ValuesIn(desktops),
                         [](const testing::TestParamInfo<Desktop> &info) {
                           // The row's name becomes the case's suffix in place of a numeric index.
                           return std::string(info.param.name);
                         });

} // namespace
