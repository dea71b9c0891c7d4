// SPDX-License-Identifier: MIT
// The host over several outputs of headless sway and phoc: one scene over the whole layout,
// or one per output with --each-output; crisp at every scale; outputs added, moved and
// scaled while it runs; nothing left after --stop.
//
// Xlib's macros (None, Bool, Status) would break GoogleTest's headers: Xlib comes second.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "desktop_checks.h"
#include "host_settings.h"
#include "scene/mover.h"
#include "settings.h"
#include "support/patience.h"
#include "support/process.h"
#include "support/wayland_session.h"
#include "wayland/wayland_checks.h"

namespace {

using namespace std::chrono_literals;
using wayland_test::PrivateServer;
using wayland_test::Running;
using xtest::OutputState;
using xtest::Screenshot;
using xtest::WaylandCompositor;
using xtest::WaylandSession;

namespace fs = std::filesystem;

// ---- The layout ---------------------------------------------------------------------

// The bounding box of the outputs' rectangles, in logical pixels.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

Box box_of(const std::vector<OutputState> &outputs) {
  if (outputs.empty())
    return {};
  int left = outputs[0].x, top = outputs[0].y, right = left, bottom = top;
  for (const OutputState &o : outputs) {
    left = std::min(left, o.x);
    top = std::min(top, o.y);
    right = std::max(right, o.x + o.width);
    bottom = std::max(bottom, o.y + o.height);
  }
  return {left, top, right - left, bottom - top};
}

std::string layout_text(const std::vector<OutputState> &outputs) {
  std::ostringstream text;
  for (const OutputState &o : outputs)
    text << " " << o.name << " " << o.width << "x" << o.height << "+" << o.x << "+" << o.y
         << " (mode " << o.mode_width << "x" << o.mode_height << ", scale " << o.scale << ")";
  return text.str();
}

std::string servers_text(const std::vector<PrivateServer> &servers) {
  std::ostringstream text;
  for (const PrivateServer &s : servers)
    text << " Xvfb " << s.xvfb << " " << s.width << "x" << s.height << " with xpursuit "
         << s.xpursuit << ";";
  return text.str();
}

// Two pictures of the output in a row alike: the output as it stays.
Screenshot settled(WaylandSession &session, const std::string &output) {
  Screenshot last = session.screenshot(output);
  xtest::eventually(
      [&] {
        Screenshot now = session.screenshot(output);
        bool same = now.pixels == last.pixels;
        last = now;
        return same;
      },
      10s, 100ms);
  return last;
}

std::map<std::string, Screenshot> settled_outputs(WaylandSession &session) {
  std::map<std::string, Screenshot> shots;
  for (const OutputState &o : session.outputs())
    shots[o.name] = settled(session, o.name);
  return shots;
}

// ---- What an output shows of a private screen ------------------------------------

// Pixel (px, py) of an output at a whole scale s shows the screen's pixel (left + px / s,
// top + py / s): every scene pixel a solid s x s block. At a fractional scale the nearest
// pixel to the middle of (px, py) may round either way, so one of its neighbours will do;
// a colour of none of them is a blend, or a misplaced picture. Where the logical size times
// the scale falls short of the mode (426 x 1.5 = 639 of 640), the pixels past it are no
// surface's: the compositor's own background shows there. At such a cut size sway 1.7 and
// phoc 0.24 (wlroots 0.15's pixman renderer) draw even a buffer of exactly the covered size
// a fraction of a pixel off, blending neighbours at some sprite edges and the top row. What
// such resampling makes is bounded by what it reads: on the top row, a blend of the pixels
// around with what lies above the buffer (black); below it, a blend of its 3 x 3 neighbours
// where they are not all one colour, next to an edge of the scene's colours, and there on a
// third of those pixels at 1.5 (the pixels whose middle falls between two of the screen's),
// never on most. A picture of the wrong part shows pixels that are no such blend; the
// logical-size buffer scaled by the compositor blends most pixels next to an edge (two thirds
// to nine tenths at 1.5, measured).
struct Mismatch {
  int count = 0;      // pixels that are no neighbour of theirs nor a blend of them
  int blends = 0;     // blends of neighbours below the top row, at a cut logical size
  int edge = 0;       // pixels below the top row next to an edge of the screen's colours
  int top_blends = 0; // blends on the top row
  std::string first;
  bool fails() const { return count > 0 || blends * 2 > edge; }
  std::string describe() const {
    return std::to_string(count) + " pixels unlike the private screen and " +
           std::to_string(blends) + " blends of " + std::to_string(edge) +
           " pixels next to an edge (half allowed), " + std::to_string(top_blends) +
           " on the top row; the first unlike " + first;
  }
};

// The screen's 3 x 3 pixels around (x, y), clamped to the screen: the lowest and highest of
// each channel, and whether they are not all one colour.
struct Neighbourhood {
  uint32_t low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
  bool edge = false;
};

Neighbourhood neighbourhood(const Screenshot &screen, int x, int y) {
  Neighbourhood around;
  const uint32_t centre = screen.at(x, y);
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const uint32_t near = screen.at(std::clamp(x + dx, 0, screen.width - 1),
                                      std::clamp(y + dy, 0, screen.height - 1));
      around.edge = around.edge || near != centre;
      for (int c = 0; c < 3; ++c) {
        const uint32_t value = near >> (16 - 8 * c) & 0xff;
        around.low[c] = std::min(around.low[c], value);
        around.high[c] = std::max(around.high[c], value);
      }
    }
  return around;
}

// Whether every channel of `pixel` lies within the neighbourhood's, or on the top row
// between black and its highest.
bool blend_of(const Neighbourhood &around, uint32_t pixel, bool top_row) {
  for (int c = 0; c < 3; ++c) {
    const uint32_t value = pixel >> (16 - 8 * c) & 0xff;
    if (value < (top_row ? 0 : around.low[c]) || value > around.high[c])
      return false;
  }
  return true;
}

Mismatch unlike_screen(const Screenshot &shown, const OutputState &output, const Screenshot &screen,
                       int left, int top) {
  Mismatch mismatch;
  if (shown.width != output.mode_width || shown.height != output.mode_height) {
    mismatch.count = shown.width * shown.height + 1;
    mismatch.first = "a picture of " + std::to_string(shown.width) + "x" +
                     std::to_string(shown.height) + " for a mode of " +
                     std::to_string(output.mode_width) + "x" + std::to_string(output.mode_height);
    return mismatch;
  }
  const double scale = output.scale;
  const bool whole = scale == std::floor(scale);
  const int reach = whole ? 0 : 1;
  const int covered_width = std::min(shown.width, int(std::lround(output.width * scale)));
  const int covered_height = std::min(shown.height, int(std::lround(output.height * scale)));
  const bool cut = covered_width < output.mode_width || covered_height < output.mode_height;
  for (int py = 0; py < covered_height; ++py)
    for (int px = 0; px < covered_width; ++px) {
      const int lx = whole ? px / int(scale) : int((px + 0.5) / scale);
      const int ly = whole ? py / int(scale) : int((py + 0.5) / scale);
      const int x = left + std::clamp(lx, 0, output.width - 1);
      const int y = top + std::clamp(ly, 0, output.height - 1);
      const bool inside = x >= 0 && y >= 0 && x < screen.width && y < screen.height;
      std::optional<Neighbourhood> around;
      if (cut && inside) {
        around = neighbourhood(screen, x, y);
        mismatch.edge += py > 0 && around->edge;
      }
      const uint32_t pixel = shown.at(px, py);
      bool found = false;
      for (int dy = -reach; dy <= reach && !found; ++dy)
        for (int dx = -reach; dx <= reach && !found; ++dx) {
          int nx = left + std::clamp(lx + dx, 0, output.width - 1);
          int ny = top + std::clamp(ly + dy, 0, output.height - 1);
          found = nx >= 0 && ny >= 0 && nx < screen.width && ny < screen.height &&
                  screen.at(nx, ny) == pixel;
        }
      if (found)
        continue;
      if (around && py == 0 && blend_of(*around, pixel, true)) {
        ++mismatch.top_blends;
        continue;
      }
      if (around && around->edge && blend_of(*around, pixel, false)) {
        ++mismatch.blends;
        continue;
      }
      if (mismatch.count++ == 0) {
        std::ostringstream where;
        where << std::hex << "0x" << pixel << std::dec << " at " << px << "," << py
              << " where the screen has 0x" << std::hex
              << screen.at(std::clamp(x, 0, screen.width - 1), std::clamp(y, 0, screen.height - 1));
        mismatch.first = where.str();
      }
    }
  return mismatch;
}

// Whether each output can have a screen of its own among those that match it.
bool assign(const std::vector<std::vector<size_t>> &matches, size_t output,
            std::vector<bool> &taken) {
  if (output == matches.size())
    return true;
  for (size_t screen : matches[output]) {
    if (taken[screen])
      continue;
    taken[screen] = true;
    if (assign(matches, output + 1, taken))
      return true;
    taken[screen] = false;
  }
  return false;
}

// With every xpursuit held still, waits until each output shows its rectangle of a private
// screen: with one scene, the output at (x, y) the rectangle at (x - box.x, y - box.y) of the
// box's screen; with one per output, a screen of its own, of its logical size.
testing::AssertionResult outputs_show_their_scenes(WaylandSession &session, pid_t host,
                                                   bool each_output) {
  std::set<pid_t> stopped;
  std::string why;
  bool same = xtest::eventually(
      [&] {
        std::vector<PrivateServer> servers = wayland_test::private_servers_of(host);
        // Again at every try: the host continues an xpursuit it paused itself.
        for (const PrivateServer &s : servers) {
          kill(s.xpursuit, SIGSTOP);
          stopped.insert(s.xpursuit);
        }
        std::vector<OutputState> outputs = session.outputs();
        std::vector<Screenshot> screens;
        for (const PrivateServer &s : servers) {
          Display *display = wayland_test::open_private(s);
          if (display == nullptr) {
            why = "no connection to " + s.display;
            return false;
          }
          screens.push_back(wayland_test::private_screen(display));
          XCloseDisplay(display);
        }
        const Box box = box_of(outputs);
        why = "layout" + layout_text(outputs) + "; servers" + servers_text(servers);
        if (!each_output) {
          if (screens.size() != 1)
            return false;
          bool all = true;
          for (const OutputState &o : outputs) {
            Mismatch m =
                unlike_screen(session.screenshot(o.name), o, screens[0], o.x - box.x, o.y - box.y);
            if (m.fails())
              why += "\n" + o.name + ": " + m.describe();
            all = all && !m.fails();
          }
          return all;
        }
        if (screens.size() != outputs.size())
          return false;
        std::vector<std::vector<size_t>> matches(outputs.size());
        for (size_t i = 0; i < outputs.size(); ++i) {
          Screenshot shown = session.screenshot(outputs[i].name);
          std::string nearest;
          for (size_t j = 0; j < screens.size(); ++j) {
            if (screens[j].width != outputs[i].width || screens[j].height != outputs[i].height)
              continue;
            Mismatch m = unlike_screen(shown, outputs[i], screens[j], 0, 0);
            if (!m.fails())
              matches[i].push_back(j);
            else
              nearest += " " + servers[j].display + ": " + m.describe() + ";";
          }
          if (matches[i].empty())
            why += "\n" + outputs[i].name + " shows no screen of its size:" + nearest;
        }
        std::vector<bool> taken(screens.size(), false);
        return assign(matches, 0, taken);
      },
      30s, 200ms);
  for (pid_t pid : stopped)
    kill(pid, SIGCONT);
  if (same)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << why << "\n" << session.logs();
}

// ---- The scenes the host runs ----------------------------------------------------------

// The names in the session's runtime folder.
std::set<std::string> runtime_entries(const WaylandSession &session) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(session.runtime_dir()))
    names.insert(entry.path().filename().string());
  return names;
}

// What the runtime folder held before the host, and every private server and directory
// seen since, for what must be gone after the stop.
struct Seen {
  std::set<std::string> runtime_before;
  std::set<pid_t> pids = {};
  std::set<std::string> directories = {};
  void add(const std::vector<PrivateServer> &servers) {
    for (const PrivateServer &s : servers) {
      pids.insert({s.xvfb, s.xpursuit});
      directories.insert(s.directory);
    }
  }
  // The folders made in the runtime folder since the host started.
  int new_folders(const WaylandSession &session) const {
    int count = 0;
    for (const std::string &name : runtime_entries(session))
      count += !runtime_before.contains(name) &&
               fs::is_directory(fs::path(session.runtime_dir()) / name);
    return count;
  }
};

std::set<pid_t> xvfbs_of(const std::vector<PrivateServer> &servers) {
  std::set<pid_t> pids;
  for (const PrivateServer &s : servers)
    pids.insert(s.xvfb);
  return pids;
}

// Waits until the host runs its scenes for the layout as it is and nothing more: one Xvfb
// of the box's size with one xpursuit, or, with one per output, an Xvfb of each output's
// logical size with an xpursuit each; a private folder each, none left from the scenes
// before. With `before`, one of the Xvfbs is not of those: the scene started again.
testing::AssertionResult scenes_fit(WaylandSession &session, pid_t host, bool each_output,
                                    Seen &seen, const std::set<pid_t> *before = nullptr) {
  std::string why;
  bool fit = xtest::eventually(
      [&] {
        if (!session.running(host)) {
          why = "the host ended";
          return true;
        }
        std::vector<OutputState> outputs = session.outputs();
        std::vector<PrivateServer> servers = wayland_test::private_servers_of(host);
        seen.add(servers);
        int xvfbs = wayland_test::children_named(host, "Xvfb");
        int xpursuits = wayland_test::children_named(host, "xpursuit");
        int folders = seen.new_folders(session);
        std::ostringstream text;
        text << xvfbs << " Xvfb and " << xpursuits << " xpursuit running, " << folders
             << " private folders; paired:" << servers_text(servers) << " for the layout"
             << layout_text(outputs);
        why = text.str();
        const size_t scenes = each_output ? outputs.size() : 1;
        if (size_t(xvfbs) != scenes || size_t(xpursuits) != scenes || servers.size() != scenes ||
            size_t(folders) != scenes)
          return false;
        std::multiset<std::pair<int, int>> wanted, have;
        if (each_output) {
          for (const OutputState &o : outputs)
            wanted.insert({o.width, o.height});
        } else {
          const Box box = box_of(outputs);
          wanted.insert({box.width, box.height});
        }
        for (const PrivateServer &s : servers)
          have.insert({s.width, s.height});
        if (have != wanted)
          return false;
        if (before == nullptr)
          return true;
        for (pid_t pid : xvfbs_of(servers))
          if (!before->contains(pid))
            return true;
        why += " (none started again)";
        return false;
      },
      30s, 50ms);
  if (fit && session.running(host))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << why << "\n" << session.logs();
}

// --stop ends the host and everything it ran; no private directory or lock stays, and every
// output shows again what it showed before the start (`before` holds the outputs that were
// there; an output added since must look as one added after the stop does).
void stop_and_check(WaylandSession &session, const Running &running, Seen &seen,
                    const std::map<std::string, Screenshot> &before) {
  seen.add(wayland_test::private_servers_of(running.host));
  xtest::ProcessResult stop = session.run({wayland_test::install_host(session), "--stop"},
                                          desktop_test::stop_command_timeout);
  EXPECT_TRUE(stop.exited && stop.exit_status == 0) << xtest::describe(stop);
  std::optional<int> status = session.wait_for_end(running.host);
  if (!status) {
    ADD_FAILURE() << "the host did not end\n" << session.logs();
    return;
  }
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                               << session.logs();
  for (pid_t pid : seen.pids)
    EXPECT_TRUE(xtest::eventually([&] { return !wayland_test::alive(pid); }, 20s))
        << "process " << pid << " (" << wayland_test::process_name(pid) << ") still runs";
  for (auto [pid, state] : xtest::children_of_process(getpid())) {
    std::string name = wayland_test::process_name(pid);
    EXPECT_TRUE(state == 'Z' || (name != "Xvfb" && name != "xpursuit"))
        << "left running: " << pid << " " << name;
  }
  for (const std::string &directory : seen.directories)
    EXPECT_FALSE(fs::exists(directory)) << directory << " stays";
  EXPECT_FALSE(fs::exists(wayland_test::lock_file(session))) << "the lock file stays";
  EXPECT_EQ(runtime_entries(session), seen.runtime_before)
      << "the runtime folder holds other things than before the start";

  std::vector<OutputState> outputs = session.outputs();
  std::optional<Screenshot> bare; // an output added after the stop, for those added before
  for (const OutputState &o : outputs) {
    auto was = before.find(o.name);
    if (was == before.end() && !bare)
      bare = settled(session, session.add_output());
    const Screenshot &expected = was != before.end() ? was->second : *bare;
    Screenshot after;
    EXPECT_TRUE(xtest::eventually(
        [&] {
          after = session.screenshot(o.name);
          return after.pixels == expected.pixels;
        },
        10s, 100ms))
        << o.name << ": " << wayland_test::differing(after, expected)
        << " pixels unlike before the start";
  }
}

std::vector<std::string> mode_arguments(bool each_output) {
  return each_output ? std::vector<std::string>{"--each-output"} : std::vector<std::string>{};
}

// ---- The cars across the outputs -------------------------------------------------------

bool bit(SpriteId sprite, int x, int y) {
  const SpriteBitmap &b = sprite_bitmaps[sprite];
  return (b.bits[y * 4 + x / 8] >> (x % 8) & 1) != 0;
}

// Where the pursuit cars are on a picture of the scene: the top left corners of the boxes
// where a car's layers show (the body black, the markings white over it, the roof light red
// or blue over both), but for a twentieth of its pixels, which another sprite may cover (a
// box a pixel off misses more than that along the body's edges).
std::vector<std::pair<int, int>> cars_on(const Screenshot &shot,
                                         const desktop_test::SceneColours &colours) {
  const uint32_t black = uint32_t(colours.palette[black_slot]),
                 white = uint32_t(colours.palette[white_slot]),
                 lights[2] = {uint32_t(colours.palette[red_slot]),
                              uint32_t(colours.palette[blue_slot])};
  struct Part {
    int x, y;
    int layer; // 0 body, 1 markings, 2 light
  };
  std::vector<Part> car;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      int layer = bit(car_light, x, y)      ? 2
                  : bit(car_markings, x, y) ? 1
                  : bit(car_body, x, y)     ? 0
                                            : -1;
      if (layer >= 0)
        car.push_back({x, y, layer});
    }
  const auto anchor =
      std::find_if(car.begin(), car.end(), [](const Part &p) { return p.layer == 2; });
  std::vector<std::pair<int, int>> found;
  for (int py = 0; py < shot.height; ++py)
    for (int px = 0; px < shot.width; ++px) {
      const uint32_t light = shot.at(px, py);
      if (light != lights[0] && light != lights[1])
        continue;
      const int x = px - anchor->x, y = py - anchor->y;
      int unlike = 0;
      for (const Part &p : car) {
        const int cx = x + p.x, cy = y + p.y;
        const uint32_t want = p.layer == 2 ? light : p.layer == 1 ? white : black;
        unlike +=
            cx < 0 || cy < 0 || cx >= shot.width || cy >= shot.height || shot.at(cx, cy) != want;
      }
      if (unlike * 20 <= int(car.size()))
        found.push_back({x, y});
    }
  return found;
}

// Watches the whole layout (grim's one picture of every output at once) until cars were
// seen wholly on each output. The cars share one x in the scene, so in every picture they
// show on one output at a time, or across the edge between them; a picture may mix a frame
// and the next where the compositor copied one surface before the other, so the cars seen
// together may stand a few steps apart, never an output's width.
testing::AssertionResult cars_cross(WaylandSession &session, const PrivateServer &server) {
  Display *display = wayland_test::open_private(server);
  if (display == nullptr)
    return testing::AssertionFailure() << "no connection to " << server.display;
  desktop_test::SceneColours colours = desktop_test::scene_colours(display);
  XCloseDisplay(display);
  const std::vector<OutputState> outputs = session.outputs();
  const Box box = box_of(outputs);
  std::set<std::string> visited;
  std::string apart;
  const int slack = 4 * settings.speed;
  xtest::eventually(
      [&] {
        Screenshot layout = session.screenshot();
        std::vector<std::pair<int, int>> cars = cars_on(layout, colours);
        if (cars.empty())
          return false;
        auto [low, high] = std::minmax_element(cars.begin(), cars.end());
        if (high->first - low->first > slack) {
          std::ostringstream text;
          text << cars.size() << " cars from x " << low->first << " to " << high->first;
          apart = text.str();
          return true;
        }
        for (const OutputState &o : outputs)
          if (low->first >= o.x - box.x && high->first + 32 <= o.x - box.x + o.width)
            visited.insert(o.name);
        return visited.size() == outputs.size();
      },
      40s, 50ms);
  if (!apart.empty())
    return testing::AssertionFailure() << "the cars stand apart in one picture: " << apart;
  if (visited.size() != outputs.size())
    return testing::AssertionFailure()
           << "the cars were seen on " << visited.size() << " of " << outputs.size() << " outputs\n"
           << session.logs();
  return testing::AssertionSuccess();
}

// ---- One scene, or one per output, over a layout -----------------------------------------

// A change of an output while the host runs.
struct Change {
  enum Kind { none, place, scale, mode, add } kind = none;
  const char *output = "";
  int x = 0, y = 0; // the place, or the mode's size
  double factor = 1;
};

constexpr Change placed(const char *output, int x, int y) {
  return {Change::place, output, x, y, 1};
}
constexpr Change scaled(const char *output, double factor) {
  return {Change::scale, output, 0, 0, factor};
}
constexpr Change mode_of(const char *output, int width, int height) {
  return {Change::mode, output, width, height, 1};
}
constexpr Change unchanged = {};
constexpr Change added = {Change::add};

void apply(WaylandSession &session, const Change &change) {
  switch (change.kind) {
  case Change::none:
    break;
  case Change::place:
    session.place_output(change.output, change.x, change.y);
    break;
  case Change::scale:
    session.scale_output(change.output, change.factor);
    break;
  case Change::mode:
    session.mode_output(change.output, change.x, change.y);
    break;
  case Change::add:
    session.add_output();
    break;
  }
}

// The scenes after a change: the host follows it, starting a scene again.
testing::AssertionResult followed(WaylandSession &session, pid_t host, bool each_output, Seen &seen,
                                  const Change &change) {
  std::set<pid_t> old = xvfbs_of(wayland_test::private_servers_of(host));
  apply(session, change);
  return scenes_fit(session, host, each_output, seen, &old);
}

struct LayoutCase {
  const char *name;
  WaylandCompositor compositor;
  bool each_output;                       // --each-output
  std::vector<xtest::OutputPlace> places; // HEADLESS-1 and HEADLESS-2; none: side by side
  Change change, undo;                    // of HEADLESS-2 once the host runs, and back
  bool cars;                              // watch the cars cross from one output to the other
};

void PrintTo(const LayoutCase &c, std::ostream *out) {
  *out << c.name;
}

class OutputsLayout : public testing::TestWithParam<LayoutCase> {};

// Two outputs: the host runs the scenes the layout asks for and each output shows its part.
// A change of place, scale or mode starts the scene again for the new layout, crisp at the
// new scale; back as before and after --stop, the outputs are as they were and nothing runs.
TEST_P(OutputsLayout, EachOutputShowsItsPartOfTheScene) {
  const LayoutCase &c = GetParam();
  WaylandSession session({c.compositor, 640, 480, 2, c.places});
  const std::map<std::string, Screenshot> before = settled_outputs(session);
  Seen seen{runtime_entries(session)};
  Running running =
      wayland_test::start_host(session, mode_arguments(c.each_output), c.each_output ? 2 : 1);
  ASSERT_TRUE(scenes_fit(session, running.host, c.each_output, seen));
  if (c.change.kind != Change::none) {
    ASSERT_TRUE(followed(session, running.host, c.each_output, seen, c.change)) << "changed";
  }
  for (const OutputState &o : session.outputs())
    EXPECT_TRUE(wayland_test::plays_on(session, o.name)) << o.name << " stands still";
  if (c.cars) {
    EXPECT_TRUE(cars_cross(session, wayland_test::private_servers_of(running.host).front()));
  }
  EXPECT_TRUE(outputs_show_their_scenes(session, running.host, c.each_output));
  if (c.undo.kind != Change::none) {
    ASSERT_TRUE(followed(session, running.host, c.each_output, seen, c.undo)) << "changed back";
  }
  stop_and_check(session, running, seen, before);
}

constexpr WaylandCompositor sway = WaylandCompositor::sway, phoc = WaylandCompositor::phoc;
constexpr char second[] = "HEADLESS-2";

const LayoutCase layout_cases[] = {
    {"sway_side_by_side", sway, false, {}, unchanged, unchanged, true},
    {"sway_apart", sway, false, {{100, 40}, {900, 0}}, unchanged, unchanged, false},
    {"sway_scale_2", sway, false, {}, scaled(second, 2), scaled(second, 1), false},
    {"sway_scale_1_5", sway, false, {}, scaled(second, 1.5), scaled(second, 1), false},
    // At 1.5 from the start, then a mode whose logical size is whole (960 x 720: 640 x 480).
    {"sway_scale_1_5_whole",
     sway,
     false,
     {{0, 0, 1}, {640, 0, 1.5}},
     mode_of(second, 960, 720),
     mode_of(second, 640, 480),
     false},
    {"sway_scale_1_25", sway, false, {}, scaled(second, 1.25), scaled(second, 1), false},
    {"sway_moved_below", sway, false, {}, placed(second, 0, 480), placed(second, 640, 0), false},
    {"sway_new_mode", sway, false, {}, mode_of(second, 800, 600), mode_of(second, 640, 480), false},
    {"sway_each_output", sway, true, {}, unchanged, unchanged, false},
    {"sway_each_output_scale_2", sway, true, {}, scaled(second, 2), scaled(second, 1), false},
    {"phoc_side_by_side", phoc, false, {}, unchanged, unchanged, true},
    {"phoc_scale_1_5", phoc, false, {}, scaled(second, 1.5), scaled(second, 1), false},
    {"phoc_moved_below", phoc, false, {}, placed(second, 0, 480), placed(second, 640, 0), false},
    {"phoc_each_output_scale_2", phoc, true, {}, scaled(second, 2), scaled(second, 1), false},
};

INSTANTIATE_TEST_SUITE_P(Layouts, OutputsLayout, testing::ValuesIn(layout_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Outputs changed under the host ------------------------------------------------------

struct ModeCase {
  const char *name;
  bool each_output;
};

void PrintTo(const ModeCase &c, std::ostream *out) {
  *out << c.name;
}

const ModeCase mode_cases[] = {{"one_scene", false}, {"each_output", true}};

// Pixels of the scene's own on a picture: in its colours, not the private root's background.
int scene_pixels(const Screenshot &shot, const desktop_test::SceneColours &colours,
                 uint32_t background) {
  int count = 0;
  for (uint32_t pixel : shot.pixels)
    count += pixel != background && colours.contains(pixel);
  return count;
}

// Two 640x480 outputs side by side on sway and the host started on them (one scene, or one
// per output), its first scenes found; what the outputs and the runtime folder held before.
class OutputsUnderChange : public testing::TestWithParam<ModeCase> {
protected:
  void SetUp() override {
    before = settled_outputs(session);
    seen.runtime_before = runtime_entries(session);
    running =
        wayland_test::start_host(session, mode_arguments(each_output()), each_output() ? 2 : 1);
    ASSERT_TRUE(scenes_fit(session, running.host, each_output(), seen));
    old = xvfbs_of(wayland_test::private_servers_of(running.host));
  }
  bool each_output() const { return GetParam().each_output; }

  WaylandSession session{xtest::WaylandOptions{WaylandCompositor::sway, 640, 480, 2}};
  std::map<std::string, Screenshot> before;
  Seen seen;
  Running running;
  std::set<pid_t> old; // the first scenes' Xvfbs
};

class OutputsAdded : public OutputsUnderChange {};

// sway's create_output adds an output right of the others: it shows the chase, the scene
// started again for the grown layout (or a scene of its own).
TEST_P(OutputsAdded, TheNewOutputShowsTheChase) {
  Display *display = wayland_test::open_private(running.server);
  ASSERT_NE(display, nullptr);
  const desktop_test::SceneColours colours = desktop_test::scene_colours(display);
  const uint32_t background =
      colours.has_background
          ? uint32_t(colours.background & 0xffffff)
          : wayland_test::rgb_of_name(display, XPURSUIT_DESKTOP_BACKGROUND, 0xffffff);
  XCloseDisplay(display);

  const std::string added = session.add_output();
  int shown = 0;
  EXPECT_TRUE(xtest::eventually(
      [&] {
        shown = scene_pixels(session.screenshot(added), colours, background);
        return shown >= 200;
      },
      20s, 50ms))
      << added << " shows " << shown << " pixels of the scene\n"
      << session.logs();
  ASSERT_TRUE(scenes_fit(session, running.host, each_output(), seen, &old));
  EXPECT_TRUE(wayland_test::plays_on(session, added)) << added << " stands still";
  EXPECT_TRUE(outputs_show_their_scenes(session, running.host, each_output()));
  stop_and_check(session, running, seen, before);
}

INSTANTIATE_TEST_SUITE_P(Modes, OutputsAdded, testing::ValuesIn(mode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

class OutputsChanged : public OutputsUnderChange {};

// Twenty changes in a row, as fast as sway takes them: outputs moved, scaled by whole and
// fractional factors, a mode changed, and one added (sway 1.7's headless outputs can't be
// switched off).
// The first two end where they started. The host follows: it still runs, with exactly the
// scenes of the last layout, every output showing its part; --stop leaves nothing.
TEST_P(OutputsChanged, TwentyChangesInARow) {
  const Change changes[] = {
      scaled("HEADLESS-2", 2),         placed("HEADLESS-2", 0, 480),
      scaled("HEADLESS-1", 1.5),       added,
      placed("HEADLESS-1", 200, 0),    scaled("HEADLESS-2", 1),
      mode_of("HEADLESS-2", 800, 600), placed("HEADLESS-2", 840, 100),
      scaled("HEADLESS-1", 2),         placed("HEADLESS-1", 0, 0),
      scaled("HEADLESS-2", 1.25),      placed("HEADLESS-2", 320, 240),
      scaled("HEADLESS-1", 1),         mode_of("HEADLESS-2", 640, 480),
      placed("HEADLESS-1", 0, 600),    placed("HEADLESS-2", 1000, 0),
      scaled("HEADLESS-1", 1.75),      scaled("HEADLESS-1", 1),
      placed("HEADLESS-1", 0, 0),      placed("HEADLESS-2", 640, 0),
  };
  for (const Change &change : changes)
    apply(session, change);
  EXPECT_TRUE(session.running(running.host)) << session.logs();
  ASSERT_TRUE(scenes_fit(session, running.host, each_output(), seen, &old));
  for (const OutputState &o : session.outputs())
    EXPECT_TRUE(wayland_test::plays_on(session, o.name)) << o.name << " stands still";
  EXPECT_TRUE(outputs_show_their_scenes(session, running.host, each_output()));
  stop_and_check(session, running, seen, before);
}

INSTANTIATE_TEST_SUITE_P(Modes, OutputsChanged, testing::ValuesIn(mode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
