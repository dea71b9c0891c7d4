// SPDX-License-Identifier: MIT
// What the desktop tests look for on the screen while the host runs, and the host itself.
#pragma once

// Xlib's macros (None, Bool, Status) would break GoogleTest's headers: Xlib comes second.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/desktop_session.h"
#include "support/pixels.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace desktop_test {

// The host binary under test.
std::string host_binary();

// What a case gives `xpursuit-desktop --stop` to return: its own wait for the host (30 s,
// past the 20 s the host may give a busy xpursuit at its end), and a margin.
constexpr std::chrono::seconds stop_command_timeout{45};

// A size the kernel shows for a process, in kB: "VmHWM" its largest resident size so far,
// "VmRSS" its resident size now; 0 once it is gone.
long memory_kb(pid_t pid, const std::string &field);
// Its largest resident size so far, in kB.
long peak_rss_kb(pid_t pid);

// The root's children, bottom first.
std::vector<Window> root_children(Display *display);

// The environment of a host on `server` alone: no Wayland session, no screen saver's window.
xtest::ProcessOptions plain_environment(const xtest::Xvfb &server);

// The colours the scene paints in, as the program resolves them on this server (a name the
// server doesn't know falls back to black, or white for yellow and the background).
struct SceneColours {
  std::vector<unsigned long> palette;
  bool has_background = false; // the program sets its window's background
  unsigned long background = 0;
  bool contains(unsigned long pixel) const;
};
SceneColours scene_colours(Display *display);

// The screen as it looks while the scene runs, where no sprite is: around the client as it
// was before, elsewhere the wallpaper, or the program's own background colour if it sets one.
xtest::Image scene_reference(const xtest::Image &before, const xtest::DesktopSession &session);

// The rows the pursuit cars drive in, on a screen of this height; no spectator stands there.
struct Rows {
  int first, end;
};
Rows road_rows(int screen_height);
// The rows between the two crowds, where only moving sprites ever cover the desktop.
Rows crowd_free_rows(int screen_height);
// The most pixels the moving sprites cover at once: a 32 x 32 box each.
int sprite_pixel_bound();

// The host started on the session's display with its environment, and stopped again.
std::unique_ptr<xtest::Process> start_host(const xtest::DesktopSession &session);
// `xpursuit-desktop --stop -display NAME`.
xtest::ProcessResult stop_host(const xtest::DesktopSession &session);
// xdotool with these arguments on the session's display (pointer moves, clicks, keys); a
// failure says how it ended.
testing::AssertionResult xdotool(const xtest::DesktopSession &session,
                                 const std::vector<std::string> &arguments);
// A click on the middle of the session's client, then the pointer parked at x, y: clicks on
// the desktop leave the focus there, and the client's frame looks focused as it did before.
testing::AssertionResult focus_the_client(const xtest::DesktopSession &session, int x, int y);

// What a run of samples of the screen showed, compared with the reference.
struct Watch {
  int samples = 0;
  std::vector<int> road_changes; // pixels unlike the reference on the road, per sample
  int most_scene_pixels = 0;     // pixels in the scene's colours that differ, in one sample
  int moves = 0;                 // samples unlike the one before them, outside the client
  int client_changes = 0;        // pixels of the client window unlike before, summed
  int foreign_pixels = 0;        // differing pixels in no colour of the scene, summed
  std::string first_foreign;     // where and what the first of those was
  int most_road_changes() const;
  std::string describe() const;
};
// Takes `samples` screens `interval` apart and compares each with the reference, leaving the
// client's surroundings out (a window manager may redraw its frame when focus moves, and a
// compositor's shadow darkens what lies beside it).
Watch watch_scene(const xtest::DesktopSession &session, const xtest::Image &reference,
                  const SceneColours &colours, int samples,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(120));

// Waits until the scene shows over the desktop: enough pixels in its colours differ from
// the reference, and no more of the road than the sprites can cover.
testing::AssertionResult scene_appears(const xtest::DesktopSession &session,
                                       const xtest::Image &reference, const SceneColours &colours,
                                       xtest::Process *host);

// Waits until the screen equals `expected` pixel for pixel (a compositor repaints after the
// host's windows are gone); a failure says how many pixels differ and where.
testing::AssertionResult screen_returns_to(const xtest::DesktopSession &session,
                                           const xtest::Image &expected);

// Differing pixels of two images of the same rectangle, and their bounding box as text.
int differing_pixels(const xtest::Image &a, const xtest::Image &b, std::string *where = nullptr);

// The fixture of a host on a desktop, a base of the tests' fixtures: the session, the screen
// before the host and the reference the scene runs over, the scene's colours, and the host
// once started; a case ends with stop_and_check() and what the screen must come back to.
class HostOnDesktop {
public:
  // `label` starts the failure messages (the desktop's name), "" for none.
  explicit HostOnDesktop(const xtest::DesktopOptions &options, std::string label = "");

  // Starts the host and waits until the scene shows over `over` (the reference unless
  // given); a failure says why, with the session's logs.
  testing::AssertionResult start_host(const xtest::Image *over = nullptr);
  // Ends the host with --stop and checks that both it and --stop exit 0.
  void stop_and_check();
  // After the stop, the screen comes back to `expected` pixel for pixel.
  void expect_restored(const xtest::Image &expected);

  xtest::DesktopSession session;
  const xtest::Image before;    // the settled screen before the host
  const xtest::Image reference; // what the scene runs over: scene_reference(before, session)
  const SceneColours colours;
  std::unique_ptr<xtest::Process> host;

private:
  std::string prefix_; // "LABEL: ", or ""
};

// ---- Icon desktops ------------------------------------------------------------------

// A desktop program that draws the wallpaper and the icons in a window of its own, on the
// window manager and compositor it comes with.
struct IconCase {
  const char *name;
  xtest::WindowManager window_manager;
  xtest::Compositor compositor;
  xtest::IconDesktop icon_desktop;
};
// pcmanfm under openbox, alone or with picom, and without a window manager; xfdesktop under
// xfwm4 with and without its compositor.
extern const std::vector<IconCase> icon_cases;
// The case's name in ctest's list, in place of the bytes of the record.
void PrintTo(const IconCase &icon_case, std::ostream *out);

// The files the icon desktop tests put in ~/Desktop. Both desktops lay icons out in a column
// from the top left, about a hundred pixels apart: the first under the upper crowd, the
// second and third between the crowds.
extern const std::vector<std::string> desktop_files;
// The middle one of the three, between the crowds in either order, renamed and back.
inline constexpr char renamed_file[] = "bravo.txt";
inline constexpr char renamed_file_to[] = "bravo-renamed-for-a-while.txt";

} // namespace desktop_test
