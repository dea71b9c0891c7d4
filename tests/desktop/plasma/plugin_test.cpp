// SPDX-License-Identifier: MIT
// The Plasma wallpaper plugin in a real plasmashell on kwin_wayland: chosen by script it
// plays the chase over the configured picture, one scene per screen at the screen's size,
// in blocks of screen pixels on a scaled one; another wallpaper type, or plasmashell
// killed, leaves no process and no folder of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "png_file.h"
#include "settings.h"
#include "support/patience.h"
#include "support/plasma_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char plugin[] = "x11.xpursuit.wallpaper";
// The configured picture's one colour, in none of the scene's.
constexpr unsigned long picture_colour = 0x408060;

bool plugin_built() {
  return XPURSUIT_PLASMA_BUILT != 0;
}

xtest::PlasmaOptions plasma_options(int outputs = 1, int scale = 1) {
  xtest::PlasmaOptions options;
  options.outputs = outputs;
  options.scale = scale;
  options.data_dirs = {XPURSUIT_PLASMA_SHARE};
  options.qml_imports = {XPURSUIT_PLASMA_QML};
  options.environment = {{"XPURSUIT_PLASMA_PROGRAM", XPURSUIT_BINARY}};
  return options;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> split_nul(const std::string &text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, '\0');)
    parts.push_back(part);
  return parts;
}

// The plugin's processes in this session, found by what only they carry: Xvfb's cookie file
// and xpursuit's XAUTHORITY lie in the session's runtime folder (other sessions run beside).
struct SceneProcesses {
  std::vector<std::string> servers; // each Xvfb's screen, "WIDTHxHEIGHTx24"
  int players = 0;                  // xpursuit
  std::string described;
};

SceneProcesses scene_processes(const xtest::PlasmaSession &session) {
  const std::string mark = session.runtime_dir() + "/xpursuit-desktop.";
  SceneProcesses found;
  for (const fs::directory_entry &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::vector<std::string> argv = split_nul(read_file(entry.path() / "cmdline"));
    if (argv.empty())
      continue;
    if (argv[0].ends_with("Xvfb")) {
      bool ours = false;
      std::string screen;
      for (size_t i = 0; i + 1 < argv.size(); ++i) {
        ours = ours || (argv[i] == "-auth" && argv[i + 1].starts_with(mark));
        if (argv[i] == "-screen" && i + 2 < argv.size())
          screen = argv[i + 2];
      }
      if (ours) {
        found.servers.push_back(screen);
        found.described += "Xvfb " + name + " " + screen + "\n";
      }
    } else if (argv[0] == XPURSUIT_BINARY) {
      for (const std::string &variable : split_nul(read_file(entry.path() / "environ")))
        if (variable.starts_with("XAUTHORITY=" + mark)) {
          ++found.players;
          found.described += "xpursuit " + name + "\n";
        }
    }
  }
  return found;
}

// The scene's private folders left in the session's runtime folder.
std::vector<std::string> private_folders(const xtest::PlasmaSession &session) {
  std::vector<std::string> folders;
  for (const fs::directory_entry &entry : fs::directory_iterator(session.runtime_dir()))
    if (entry.path().filename().string().starts_with("xpursuit-desktop."))
      folders.push_back(entry.path());
  return folders;
}

// The picture file, in a place the session's user reads: one colour, stretched over the
// screen (FillMode 0).
std::vector<std::pair<std::string, std::string>> picture_config(xtest::PlasmaSession &session) {
  std::string path = session.writable_file("picture.png");
  desktop_test::write_png(path, 64, 48, false, [](int, int) { return uint32_t(picture_colour); });
  return {{"Image", "file://" + path}, {"FillMode", "0"}, {"UseColor", "false"}};
}

// The part of an output the desktop's panel can't cover: Plasma puts it at the bottom.
struct Area {
  int x, y, width, height;
};
Area above_panel(const xtest::Image &shot) {
  return {0, 0, shot.width, shot.height * 4 / 5};
}

int count_in(const xtest::Image &shot, const Area &area, unsigned long pixel) {
  int count = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      count += shot.at(x, y) == pixel;
  return count;
}

int differing_in(const xtest::Image &a, const xtest::Image &b, const Area &area) {
  int count = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      count += a.at(x, y) != b.at(x, y);
  return count;
}

// Whether the output shows the chase: sprites over the ground (the picture, or the colour a
// build with a background sets), and they move between two looks.
testing::AssertionResult chase_plays(xtest::PlasmaSession &session, int output,
                                     bool over_picture) {
  std::string why;
  bool plays = xtest::eventually(
      [&] {
        xtest::Image first = session.screen(output);
        Area area = above_panel(first);
        int total = area.width * area.height;
        int ground = count_in(first, area, picture_colour);
        if (over_picture && ground < total / 2) {
          why = "the picture's colour covers " + std::to_string(ground) + " of " +
                std::to_string(total) + " pixels";
          return false;
        }
        int sprites = total - count_in(first, area, first.at(area.width / 2, area.height / 2));
        xtest::pause_for(500ms);
        xtest::Image second = session.screen(output);
        int moved = differing_in(first, second, area);
        why = std::to_string(moved) + " pixels changed between two looks, " +
              std::to_string(sprites) + " differ from the middle's colour";
        return moved > 200 && moved < total / 2;
      },
      60s, 200ms);
  if (plays)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "output " << output << ": no chase: " << why << "\n"
                                     << session.logs();
}

// Every desktop's wallpaper type as plasmashell finds it at its start.
void choose_in_config(const xtest::PlasmaSession &session, const std::string &type) {
  const std::string path = session.home() + "/.config/plasma-org.kde.plasma.desktop-appletsrc";
  std::istringstream lines(read_file(path));
  std::string text;
  for (std::string line; std::getline(lines, line);)
    text += (line.starts_with("wallpaperplugin=") ? "wallpaperplugin=" + type : line) + "\n";
  std::ofstream(path, std::ios::binary) << text;
}

bool build_sets_background() {
  return std::strcmp(settings.background, "none") != 0;
}

class PluginTest : public testing::Test {
protected:
  void SetUp() override {
    if (!plugin_built())
      GTEST_SKIP() << "the Plasma plugin is not part of this build (XPURSUIT_PLASMA=OFF)";
  }
};

// Chosen through plasmashell's scripting interface over a picture, the chase plays on it,
// Xvfb at the screen's size; another wallpaper type chosen ends Xvfb and xpursuit, and
// their folder goes.
TEST_F(PluginTest, ChosenItPlaysAndAnotherTypeEndsIt) {
  xtest::PlasmaSession session(plasma_options());
  session.use_wallpaper(plugin, picture_config(session));
  EXPECT_TRUE(chase_plays(session, 0, !build_sets_background()));
  SceneProcesses running = scene_processes(session);
  EXPECT_EQ(running.servers, std::vector<std::string>{"1024x768x24"}) << running.described;
  EXPECT_EQ(running.players, 1) << running.described;
  EXPECT_EQ(private_folders(session).size(), 1u);

  session.use_wallpaper("org.kde.color", {{"Color", "#102030"}});
  SceneProcesses left;
  EXPECT_TRUE(xtest::eventually(
      [&] {
        left = scene_processes(session);
        return left.servers.empty() && left.players == 0 && private_folders(session).empty();
      },
      15s, 50ms))
      << "left after org.kde.color was chosen:\n"
      << left.described << private_folders(session).size() << " folders\n"
      << session.logs();
}

// Each screen has a desktop and a wallpaper of its own: two outputs at scale 2 play a scene
// each at the output's logical size, every scene pixel a 2x2 block of the output's.
TEST_F(PluginTest, TwoScreensAtScaleTwoPlayInBlocks) {
  xtest::PlasmaSession session(plasma_options(2, 2));
  session.use_wallpaper(plugin, picture_config(session));
  for (int output = 0; output < 2; ++output)
    EXPECT_TRUE(chase_plays(session, output, !build_sets_background()));
  SceneProcesses running = scene_processes(session);
  EXPECT_EQ(running.servers, (std::vector<std::string>{"1024x768x24", "1024x768x24"}))
      << running.described;
  EXPECT_EQ(running.players, 2) << running.described;

  for (int output = 0; output < 2; ++output) {
    xtest::Image shot = session.screen(output);
    ASSERT_EQ(shot.width, 2048) << "output " << output;
    Area area = above_panel(shot);
    int broken = 0, shifted = 0, example_x = -1, example_y = -1;
    for (int y = 0; y + 1 < area.height; y += 2)
      for (int x = 0; x + 1 < area.width; x += 2) {
        unsigned long p = shot.at(x, y);
        if (shot.at(x + 1, y) != p || shot.at(x, y + 1) != p || shot.at(x + 1, y + 1) != p) {
          if (broken++ == 0) {
            example_x = x;
            example_y = y;
          }
        }
        // Blocks one pixel off the grid do break: the sprites' edges fall on even pixels.
        if (x + 2 < area.width && shot.at(x + 1, y) != shot.at(x + 2, y))
          ++shifted;
      }
    EXPECT_EQ(broken, 0) << "output " << output << ": blocks of 2x2 not one colour, the first at "
                         << example_x << "," << example_y;
    EXPECT_GT(shifted, 100) << "output " << output << ": no edges between blocks to look at";
  }
}

// plasmashell killed outright: Xvfb and xpursuit die with it (death signals); the folder
// left behind is cleared by the next plasmashell's first scene.
TEST_F(PluginTest, KilledPlasmashellTakesTheSceneAlong) {
  xtest::PlasmaSession session(plasma_options());
  session.use_wallpaper(plugin, picture_config(session));
  SceneProcesses running;
  ASSERT_TRUE(xtest::eventually(
      [&] {
        running = scene_processes(session);
        return running.servers.size() == 1 && running.players == 1;
      },
      30s, 100ms))
      << running.described << session.logs();
  std::vector<std::string> before = private_folders(session);
  ASSERT_EQ(before.size(), 1u);

  pid_t shell = session.plasmashell_pid();
  session.kill_plasmashell(SIGKILL);
  ASSERT_TRUE(session.wait_for_end(shell, 20s).has_value());
  SceneProcesses left;
  EXPECT_TRUE(xtest::eventually(
      [&] {
        left = scene_processes(session);
        return left.servers.empty() && left.players == 0;
      },
      15s, 50ms))
      << "left after plasmashell was killed:\n"
      << left.described;

  // The next plasmashell starts on Plasma's own wallpaper (the session waits for a still
  // screen), and its first scene is the one that clears.
  choose_in_config(session, "org.kde.image");
  session.restart_plasmashell();
  session.use_wallpaper(plugin, picture_config(session));
  EXPECT_TRUE(chase_plays(session, 0, !build_sets_background()));
  std::vector<std::string> after = private_folders(session);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]) << "the killed scene's folder is still there";
}

} // namespace
