// SPDX-License-Identifier: MIT
// The Plasma wallpaper plugin in a real plasmashell on kwin_wayland: chosen by script it
// plays the chase over the configured picture, one scene per screen at the screen's size,
// in blocks of screen pixels on a scaled one; another wallpaper type, or plasmashell
// killed, leaves no process and no folder of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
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
  std::vector<pid_t> player_pids;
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
          found.player_pids.push_back(pid_t(std::stol(name)));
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
testing::AssertionResult chase_plays(xtest::PlasmaSession &session, int output, bool over_picture) {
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

// A folder of the test's own on XDG_DATA_DIRS: an application that opens text files by
// leaving FILE.opened beside them, preferred to any other for them.
struct Opener {
  std::string folder;
  Opener() {
    std::string pattern = (fs::temp_directory_path() / "xpursuit-opener.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a folder for the opener");
    folder = pattern;
    fs::create_directories(folder + "/applications");
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(folder + "/applications", fs::perms(0755));
    std::ofstream(folder + "/applications/xtest-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test opener\n"
           "Exec=sh -c 'touch \"$1.opened\"' opener %f\nMimeType=text/plain;\n"
           "InitialPreference=100\nNoDisplay=true\n";
    std::ofstream(folder + "/applications/mimeapps.list")
        << "[Default Applications]\ntext/plain=xtest-opener.desktop\n";
    for (const char *file : {"/applications/xtest-opener.desktop", "/applications/mimeapps.list"})
      fs::permissions(folder + file, fs::perms(0644));
  }
  ~Opener() { fs::remove_all(folder); }
};

// The icon's pixels: where the desktop over a plain colour differs from that colour, in the
// top left quarter, where Plasma puts the first icon.
std::vector<std::pair<int, int>> icon_pixels(const xtest::Image &shot, unsigned long colour) {
  std::vector<std::pair<int, int>> icon;
  for (int y = 0; y < shot.height / 2; ++y)
    for (int x = 0; x < shot.width / 2; ++x)
      if (shot.at(x, y) != colour)
        icon.emplace_back(x, y);
  return icon;
}

// On kwin nested on an Xvfb, where clicks go in: a file of ~/Desktop shows as Plasma's icon
// on top of the chase; a left click on an empty spot leaves the chase playing (a layer-shell
// wallpaper would be raised over); a double click on the icon opens the file.
TEST_F(PluginTest, IconsOnTopAndClicksGoToPlasma) {
  Opener opener;
  xtest::PlasmaOptions options = plasma_options();
  options.nested = true;
  options.desktop_files = {"alpha.txt"};
  options.data_dirs.push_back(opener.folder);
  xtest::PlasmaSession session(options);

  // The icon as Plasma draws it over a plain colour, which the picture then repeats.
  session.use_wallpaper("org.kde.color", {{"Color", "#408060"}});
  std::vector<std::pair<int, int>> icon;
  xtest::Image plain;
  ASSERT_TRUE(xtest::eventually(
      [&] {
        plain = session.screen(0);
        icon = icon_pixels(plain, picture_colour);
        return icon.size() > 200 && icon.size() < 40000;
      },
      30s, 500ms))
      << icon.size() << " pixels of the top left quarter differ from the colour\n"
      << session.logs();

  session.use_wallpaper(plugin, picture_config(session));
  ASSERT_TRUE(chase_plays(session, 0, !build_sets_background()));
  // The icon stays as it was over the plain colour in every look while the chase moves
  // under it (its anti-aliased edges blend with what passes, hence most, not all).
  for (int look = 0; look < 4; ++look) {
    xtest::Image shot = session.screen(0);
    size_t same = 0;
    for (auto [x, y] : icon)
      same += shot.at(x, y) == plain.at(x, y);
    EXPECT_GT(same, icon.size() * 7 / 10)
        << "look " << look << ": " << same << " of the icon's " << icon.size() << " pixels kept";
    xtest::pause_for(400ms);
  }

  // An empty spot: right of the icon column, between the crowds.
  ASSERT_TRUE(session.click(session.screen_width() * 3 / 4, session.screen_height() * 2 / 5));
  xtest::pause_for(1s);
  EXPECT_TRUE(chase_plays(session, 0, !build_sets_background())) << "after a left click";

  long x = 0, y = 0;
  for (auto [px, py] : icon) {
    x += px;
    y += py;
  }
  x /= long(icon.size());
  y /= long(icon.size());
  const std::string opened = session.desktop_folder() + "/alpha.txt.opened";
  ASSERT_TRUE(session.click(int(x), int(y), 1, 2));
  EXPECT_TRUE(xtest::eventually([&] { return fs::exists(opened); }, 20s, 100ms))
      << "a double click on the icon at " << x << "," << y << " did not open alpha.txt\n"
      << session.logs();
}

// A process's state letter (R, S, T for stopped...), '?' once it is gone.
char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// A fullscreen window over the desktop: kwin stops drawing the desktop and Qt says its window
// is not exposed, and xpursuit is stopped (SIGSTOP) while the window is there; on the other
// screen, not covered, the chase plays on. The window gone, it plays again.
TEST_F(PluginTest, StoppedUnderAFullscreenWindow) {
  xtest::PlasmaSession session(plasma_options(2, 1));
  session.use_wallpaper(plugin, {{"UseColor", "true"}, {"Color", "#408060"}});
  SceneProcesses running;
  ASSERT_TRUE(xtest::eventually(
      [&] {
        running = scene_processes(session);
        return running.players == 2;
      },
      30s, 100ms))
      << running.described << session.logs();
  auto states = [&] {
    std::string letters;
    for (pid_t pid : running.player_pids)
      letters += process_state(pid);
    return letters;
  };
  ASSERT_TRUE(xtest::eventually([&] { return states().find('T') == std::string::npos; }, 30s))
      << "a scene is stopped with nothing over the desktop: " << states();

  std::string page = session.writable_file("fullscreen.qml");
  std::ofstream(page) << "import QtQuick 2.15\nimport QtQuick.Window 2.15\n"
                         "Window { visibility: Window.FullScreen; color: \"red\" }\n";
  pid_t window = session.launch("fullscreen", {"qmlscene", page});
  // kwin puts the new window on the first output.
  EXPECT_TRUE(xtest::eventually(
      [&] {
        std::string now = states();
        return std::count(now.begin(), now.end(), 'T') == 1;
      },
      30s, 100ms))
      << "scenes' states under the fullscreen window: " << states() << "\n"
      << session.logs();
  xtest::pause_for(1s);
  std::string covered = states();
  EXPECT_EQ(std::count(covered.begin(), covered.end(), 'T'), 1)
      << "the uncovered screen's scene stopped too: " << covered;

  session.end(window);
  EXPECT_TRUE(xtest::eventually([&] { return states().find('T') == std::string::npos; }, 30s))
      << "a scene stays stopped once the window is gone: " << states();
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
