// SPDX-License-Identifier: MIT
// Screen comparisons for the desktop tests, and starting and stopping the host.
#include "desktop_checks.h"

#include <fstream>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "display/draw_context.h"
#include "scene/mover.h"
#include "settings.h"
#include "support/patience.h"
#include "support/program.h"

namespace desktop_test {

using namespace std::chrono_literals;

std::string host_binary() {
  return XPURSUIT_DESKTOP_BINARY;
}

// Reads /proc/PID/status line by line and parses the first line that starts with "FIELD:". A line
// "VmHWM:    10240 kB" gives 10240, because std::stol skips the leading spaces and stops at " kB".
// If the file can't be opened because the process is gone, or no line matches, the result is 0.
long memory_kb(pid_t pid, const std::string &field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon is part of the match, so a field whose name begins with another field's name is
    // never taken for it.
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

long peak_rss_kb(pid_t pid) {
  return memory_kb(pid, "VmHWM");
}

// XQueryTree returns 0 on failure, and then the list stays empty. On success the server's array is
// copied and then released with XFree, so the caller owns only the vector.
std::vector<Window> root_children(Display *display) {
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  std::vector<Window> list;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    list.assign(children, children + count);
    XFree(children);
  }
  return list;
}

// DISPLAY points at this server. The other three variables are given std::nullopt instead of a
// value, so the host gets nothing from them.
xtest::ProcessOptions plain_environment(const xtest::Xvfb &server) {
  xtest::ProcessOptions options;
  options.environment = {{"DISPLAY", server.display_name()},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"XDG_SESSION_TYPE", std::nullopt},
                         {"XSCREENSAVER_WINDOW", std::nullopt}};
  return options;
}

// The palette is searched linearly. The background counts only when has_background is set, because
// its default of 0 could equal a real pixel such as black.
bool SceneColours::contains(unsigned long pixel) const {
  return std::find(palette.begin(), palette.end(), pixel) != palette.end() ||
         (has_background && pixel == background);
}

namespace {

// The program's allocation: the closest colour the screen shows, or the fallback.
unsigned long resolve(Display *display, const char *name, unsigned long fallback) {
  // XAllocNamedColor returns 0 for a name the server doesn't know. screen_def holds the closest
  // colour the screen can show, and its pixel is what the drawing actually puts on the screen.
  XColor screen_def, exact_def;
  Colormap colormap = DefaultColormap(display, DefaultScreen(display));
  if (XAllocNamedColor(display, colormap, name, &screen_def, &exact_def) == 0)
    return fallback;
  return screen_def.pixel;
}

// Builds WIDTHxHEIGHT+X+Y from inclusive corners: 10,20 to 19,24 gives "10x5+10+20".
std::string box_text(int x0, int y0, int x1, int y1) {
  std::ostringstream text;
  text << (x1 - x0 + 1) << "x" << (y1 - y0 + 1) << "+" << x0 << "+" << y0;
  return text.str();
}

} // namespace

// The names must stay in slot order, because yellow_slot picks the white fallback by index. The
// fallbacks are the screen's own black and white pixels.
SceneColours scene_colours(Display *display) {
  const int screen = DefaultScreen(display);
  const unsigned long black = BlackPixel(display, screen), white = WhitePixel(display, screen);
  SceneColours colours;
  const char *names[palette_slot_count] = {settings.red,  settings.white, settings.green,
                                           settings.blue, settings.black, settings.yellow};
  for (int slot = 0; slot < palette_slot_count; ++slot)
    colours.palette.push_back(resolve(display, names[slot], slot == yellow_slot ? white : black));
  // "none" means the program sets no background, so has_background stays false and the wallpaper
  // shows instead.
  if (std::strcmp(settings.background, "none") != 0) {
    colours.has_background = true;
    colours.background = resolve(display, settings.background, white);
  }
  return colours;
}

// Starts from a copy of before. Pixels in the client's surroundings keep their old values. Every
// other pixel becomes the background colour if the program sets one, or else the wallpaper pixel
// when the wallpaper matches the screen size. If neither applies, the pixel stays as it was in
// before.
xtest::Image scene_reference(const xtest::Image &before, const xtest::DesktopSession &session) {
  SceneColours colours = scene_colours(session.display());
  // The host's window shows the published wallpaper, also where the desktop hid it (ctwm's
  // virtual screen covers the root with a window of its own).
  const xtest::Image wallpaper = session.wallpaper_pixels();
  xtest::Image reference = before;
  const xtest::Rect kept = session.client_surroundings();
  for (int y = 0; y < before.height; ++y)
    for (int x = 0; x < before.width; ++x) {
      if (kept.contains(x, y))
        continue;
      // Pixels are stored row-major, so (x, y) is at y * width + x.
      size_t at = static_cast<size_t>(y * before.width + x);
      if (colours.has_background)
        reference.pixels[at] = colours.background;
      else if (wallpaper.width == before.width && wallpaper.height == before.height)
        reference.pixels[at] = wallpaper.pixels[at];
    }
  return reference;
}

// Rows is half-open: watch_scene counts y >= first && y < end. The road starts at row 100 and
// spans half the play height.
Rows road_rows(int screen_height) {
  const int play_height = screen_height - rows_below_play_band;
  return {100, 100 + play_height / 2};
}

// For a 768-row screen this gives rows 64 to 426.
Rows crowd_free_rows(int screen_height) {
  // The upper crowd's boxes reach down to row 32 + 31; the lower crowd's start 5 rows below
  // its base at half the height plus 37.
  return {64, screen_height / 2 + 42};
}

// With 3 pursuers and a 32 x 32 car bitmap the bound is 7 * 1024 = 7168 pixels.
int sprite_pixel_bound() {
  // The runaway, and a car and a helicopter per pursuer.
  const SpriteBitmap &box = sprite_bitmaps[car_body];
  return (2 * settings.pursuer_count + 1) * box.width * box.height;
}

// The caller owns the returned process and ends it with stop_host. HostOnDesktop keeps it in its
// host field.
std::unique_ptr<xtest::Process> start_host(const xtest::DesktopSession &session) {
  return std::make_unique<xtest::Process>(
      std::vector<std::string>{host_binary(), "-display", session.display_name()},
      session.process_options());
}

xtest::ProcessResult stop_host(const xtest::DesktopSession &session) {
  return xtest::run({host_binary(), "--stop", "-display", session.display_name()},
                    session.process_options(), 10s);
}

// The program name is put before the arguments. Success needs a normal exit with status 0. The
// failure text names arguments.at(0), so an empty argument list throws.
testing::AssertionResult xdotool(const xtest::DesktopSession &session,
                                 const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  xtest::ProcessResult result = xtest::run(argv, session.process_options(), 10s);
  if (result.exited && result.exit_status == 0)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "xdotool " << arguments.at(0) << ": " << xtest::describe(result);
}

// Everything is one xdotool call, so the move, the click and the final move run in order. For a
// client at 100,50 of 400x300, the click lands at 300,200.
testing::AssertionResult focus_the_client(const xtest::DesktopSession &session, int x, int y) {
  const xtest::Rect client = session.client();
  return xdotool(session, {"mousemove", std::to_string(client.x + client.width / 2),
                           std::to_string(client.y + client.height / 2), "click", "1", "mousemove",
                           std::to_string(x), std::to_string(y)});
}

// With no samples the result is 0.
int Watch::most_road_changes() const {
  return road_changes.empty() ? 0 : *std::max_element(road_changes.begin(), road_changes.end());
}

std::string Watch::describe() const {
  std::ostringstream text;
  text << samples << " samples; road changes:";
  for (int count : road_changes)
    text << " " << count;
  text << "; most scene pixels " << most_scene_pixels << "; moves " << moves
       << "; client pixels changed " << client_changes << "; pixels in no scene colour "
       << foreign_pixels << (first_foreign.empty() ? "" : " (first " + first_foreign + ")");
  return text.str();
}

// client_changes and foreign_pixels add up over all samples, while scene pixels and road changes
// are kept per sample. A change in the screen size throws rather than comparing mismatched images.
Watch watch_scene(const xtest::DesktopSession &session, const xtest::Image &reference,
                  const SceneColours &colours, int samples, std::chrono::milliseconds interval) {
  Watch watch;
  const xtest::Rect client = session.client(), frame = session.client_surroundings();
  const Rows road = road_rows(reference.height);
  std::vector<unsigned long> previous;
  for (int sample = 0; sample < samples; ++sample) {
    if (sample > 0)
      xtest::pause_for(interval);
    xtest::Image now = session.screen();
    if (now.width != reference.width || now.height != reference.height)
      throw std::runtime_error("the screen changed size while watched");
    int road_changes = 0, scene_pixels = 0;
    bool moved = false;
    for (int y = 0; y < now.height; ++y)
      for (int x = 0; x < now.width; ++x) {
        size_t at = static_cast<size_t>(y * now.width + x);
        unsigned long pixel = now.pixels[at];
        // The client is tested before the surroundings, so a pixel that lies in both counts as a
        // client change instead of being skipped.
        if (client.contains(x, y)) {
          watch.client_changes += pixel != reference.pixels[at];
          continue;
        }
        if (frame.contains(x, y))
          continue;
        // The first sample has nothing to compare against, so moves is at most samples - 1.
        moved = moved || (!previous.empty() && previous[at] != pixel);
        // A pixel equal to the reference can't be a road change or a foreign pixel, even if it
        // differed from the previous sample.
        if (pixel == reference.pixels[at])
          continue;
        road_changes += y >= road.first && y < road.end;
        if (colours.contains(pixel)) {
          ++scene_pixels;
        } else if (watch.foreign_pixels++ == 0) {
          std::ostringstream text;
          text << "pixel " << std::hex << pixel << " at " << std::dec << x << "," << y
               << " where the reference has " << std::hex << reference.pixels[at];
          watch.first_foreign = text.str();
        }
      }
    watch.road_changes.push_back(road_changes);
    watch.most_scene_pixels = std::max(watch.most_scene_pixels, scene_pixels);
    watch.moves += moved;
    ++watch.samples;
    // The pixels are moved out because now isn't read again in this iteration.
    previous = std::move(now.pixels);
  }
  return watch;
}

testing::AssertionResult scene_appears(const xtest::DesktopSession &session,
                                       const xtest::Image &reference, const SceneColours &colours,
                                       xtest::Process *host) {
  // A car alone is a few hundred pixels; the whole scene several thousand. The road must
  // also show the desktop again beside the sprites: until the host's window is up, what
  // covered the wallpaper (ctwm's black virtual screen) differs everywhere.
  const int enough = 200;
  Watch last;
  // Each poll is a one-sample watch, so the interval is never used. A host that has ended stops
  // the polling early, and the check after the loop turns that into a failure.
  bool shown = xtest::eventually(
      [&] {
        if (host != nullptr && !host->running())
          return true;
        last = watch_scene(session, reference, colours, 1);
        return last.most_scene_pixels >= enough && last.most_road_changes() <= sprite_pixel_bound();
      },
      10s, 20ms);
  // shown can be true because the host died; success also needs the host still running.
  if (shown && (host == nullptr || host->running()))
    return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure();
  failure << "the scene never showed over the desktop (wanted " << enough
          << " pixels in its colours and no more of the road changed than its sprites cover); "
          << "last screen: " << last.describe();
  // The host has stopped here, so wait returns its exit status for the message.
  if (host != nullptr && !host->running())
    failure << "; the host ended: " << xtest::describe(host->wait(1s));
  return failure;
}

// For images of different sizes the result is the sum of both areas, e.g. 480000 + 786432 for
// 800x600 against 1024x768. That is non-zero whenever either image has pixels.
int differing_pixels(const xtest::Image &a, const xtest::Image &b, std::string *where) {
  if (a.width != b.width || a.height != b.height) {
    if (where != nullptr)
      *where = "images of different sizes";
    return a.width * a.height + b.width * b.height;
  }
  // The box starts out inverted (x0 = width, x1 = -1) so that the first differing pixel sets all
  // four corners.
  int count = 0, x0 = a.width, y0 = a.height, x1 = -1, y1 = -1;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      if (a.pixels[static_cast<size_t>(y * a.width + x)] !=
          b.pixels[static_cast<size_t>(y * a.width + x)]) {
        ++count;
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  // On a match the text is cleared, so nothing is left over from a previous call through the same
  // string.
  if (where != nullptr && count == 0)
    *where = "";
  if (where != nullptr && count > 0) {
    // What the middle of the box shows tells a window missing from one that is redrawn.
    const int mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
    std::ostringstream text;
    text << "within " << box_text(x0 + a.x, y0 + a.y, x1 + a.x, y1 + a.y) << " (at " << mx + a.x
         << "," << my + a.y << ": 0x" << std::hex
         << a.pixels[static_cast<size_t>(my * a.width + mx)] << " against 0x"
         << b.pixels[static_cast<size_t>(my * a.width + mx)] << ")";
    *where = text.str();
  }
  return count;
}

testing::AssertionResult screen_returns_to(const xtest::DesktopSession &session,
                                           const xtest::Image &expected) {
  int count = 0;
  std::string where;
  // The polling gives up after 20 s, trying every 20 ms. The failure reports the count and box
  // from the last attempt.
  if (xtest::eventually(
          [&] {
            count = differing_pixels(session.screen(), expected, &where);
            return count == 0;
          },
          20s, 20ms))
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << count << " pixels differ from the screen before the host " << where;
}

// Members are initialised in their declaration order (session, before, reference, colours). The
// later ones read session and before, so reordering the fields would read an unbuilt session.
HostOnDesktop::HostOnDesktop(const xtest::DesktopOptions &options, std::string label)
    : session(options), before(session.settled_screen()),
      reference(scene_reference(before, session)), colours(scene_colours(session.display())),
      prefix_(label.empty() ? "" : label + ": ") {}

// A second call replaces the previous host pointer, destroying that Process object. over, when
// given, takes the place of the reference.
testing::AssertionResult HostOnDesktop::start_host(const xtest::Image *over) {
  host = desktop_test::start_host(session);
  testing::AssertionResult appeared =
      scene_appears(session, over != nullptr ? *over : reference, colours, host.get());
  if (appeared)
    return appeared;
  return testing::AssertionFailure() << prefix_ << appeared.message() << "\n" << session.logs();
}

void HostOnDesktop::stop_and_check() {
  // Without a host there is nothing to stop, so the case is failed without running --stop.
  if (host == nullptr) {
    ADD_FAILURE() << prefix_ << "no host was started";
    return;
  }
  // A host that ended on its own shows its output here rather than as a refused --stop.
  EXPECT_TRUE(host->running()) << prefix_ << "the host ended before --stop: "
                               << xtest::describe(host->wait(10s));
  xtest::ProcessResult stop = stop_host(session);
  EXPECT_TRUE(stop.exited && stop.exit_status == 0)
      << prefix_ << "--stop: " << xtest::describe(stop);
  // The host is waited for only after --stop has returned, and a host that doesn't end within 10 s
  // fails the check.
  xtest::ProcessResult ended = host->wait(10s);
  EXPECT_TRUE(ended.exited && ended.exit_status == 0)
      << prefix_ << "the host: " << xtest::describe(ended);
}

void HostOnDesktop::expect_restored(const xtest::Image &expected) {
  testing::AssertionResult restored = screen_returns_to(session, expected);
  EXPECT_TRUE(restored) << prefix_ << "after --stop " << restored.message();
}

// These are the parameters of the icon desktop tests. Each name is printed by PrintTo.
const std::vector<IconCase> icon_cases = {
    {"pcmanfm_openbox", xtest::WindowManager::openbox, xtest::Compositor::none,
     xtest::IconDesktop::pcmanfm},
    {"pcmanfm_openbox_picom", xtest::WindowManager::openbox, xtest::Compositor::picom,
     xtest::IconDesktop::pcmanfm},
    {"xfdesktop_xfwm4", xtest::WindowManager::xfwm4, xtest::Compositor::none,
     xtest::IconDesktop::xfdesktop},
    {"xfdesktop_xfwm4_compositor", xtest::WindowManager::xfwm4, xtest::Compositor::xfwm4,
     xtest::IconDesktop::xfdesktop},
    // No _NET_CLIENT_LIST: the desktop's window is found among the root's children.
    {"pcmanfm_no_window_manager", xtest::WindowManager::none, xtest::Compositor::none,
     xtest::IconDesktop::pcmanfm},
};

const std::vector<std::string> desktop_files = {"alpha.txt", "bravo.txt", "charlie.txt"};

// GoogleTest finds this overload through argument-dependent lookup in desktop_test and uses it to
// print a parameter.
void PrintTo(const IconCase &icon_case, std::ostream *out) {
  *out << icon_case.name;
}

} // namespace desktop_test
