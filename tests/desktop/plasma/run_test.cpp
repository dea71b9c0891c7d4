// SPDX-License-Identifier: MIT
// scripts/run on KDE Plasma (kwin nested on an Xvfb, plasmashell): the build's wallpaper
// plugin installed for the user and chosen on every desktop, plasmashell started again to
// find its QML module, and on Ctrl-C every desktop's own wallpaper back and the links gone.
// The plugin is a stand-in of the build's layout (plasma/share, plasma/qml): a package whose
// main.qml imports x11.xpursuit 1.0 and shows its PrivateScene, here one colour in QML; and,
// where the build has it, the build's own, which runs the build's xpursuit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/client_set.h"
#include "support/patience.h"
#include "support/plasma_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned long stand_in_colour = 0xff00ff;
constexpr unsigned long own_colour = 0x00c000; // the desktops' own wallpaper, org.kde.color

void write(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A build folder as scripts/run sees one through XPURSUIT_BINARY: xpursuit and, beside it,
// the plugin's package and module as the build lays them out.
std::string make_stand_in_build(const xtest::PlasmaSession &session) {
  const fs::path build = session.folder() + "/build";
  const fs::path package = build / "plasma/share/plasma/wallpapers/x11.xpursuit.wallpaper";
  write(package / "metadata.json", R"json({
  "KPackageStructure": "Plasma/Wallpaper",
  "KPlugin": {"Id": "x11.xpursuit.wallpaper", "Name": "Pursuit (stand-in)",
              "ServiceTypes": ["Plasma/Wallpaper"]},
  "X-Plasma-API-Minimum-Version": "5.27"
}
)json");
  write(package / "contents/ui/main.qml", "import QtQuick 2.15\nimport x11.xpursuit "
                                          "1.0\n\nPrivateScene {\n  anchors.fill: parent\n}\n");
  const fs::path module = build / "plasma/qml/x11/xpursuit";
  write(module / "qmldir", "module x11.xpursuit\nPrivateScene 1.0 PrivateScene.qml\n");
  write(module / "PrivateScene.qml",
        "import QtQuick 2.15\n\nRectangle {\n  color: \"#ff00ff\"\n}\n");
  fs::copy_file(XPURSUIT_BINARY, build / "xpursuit");
  for (const auto &entry : fs::recursive_directory_iterator(build))
    fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  fs::permissions(build, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  return (build / "xpursuit").string();
}

// Most of every output (above the panel) shows the colour.
bool shows(const xtest::PlasmaSession &session, unsigned long colour) {
  xtest::Image screen = session.screen();
  int count = 0;
  for (int y = 0; y < session.screen_height() * 3 / 4; ++y)
    for (int x = 0; x < session.screen_width(); ++x)
      count += (screen.at(x, y) & 0xffffff) == colour;
  return count > session.screen_width() * session.screen_height() * 3 / 4 * 9 / 10;
}

std::string wallpapers_text(xtest::PlasmaSession &session) {
  std::string text;
  for (const std::string &plugin : session.wallpapers())
    text += plugin + " ";
  return text;
}

// The plugin's processes of the session: the scenes' Xvfbs and xpursuits, known by the
// session's runtime folder in their environment, with the program each runs.
std::vector<std::string> scene_programs(const xtest::PlasmaSession &session) {
  std::vector<std::string> found;
  for (const auto &[pid, program] :
       xtest::programs_in_session(session.runtime_dir(), {"Xvfb", "xpursuit"}))
    found.push_back(program);
  return found;
}

// Which plugin scripts/run finds beside XPURSUIT_BINARY: the stand-in, or this build's own.
enum class Plugin { stand_in, built };

void PrintTo(Plugin plugin, std::ostream *out) {
  *out << (plugin == Plugin::stand_in ? "the stand-in" : "the build's plugin");
}

class PlasmaRunTest : public testing::TestWithParam<Plugin> {};

TEST_P(PlasmaRunTest, ChoosesTheBuildsWallpaperOnEveryDesktopAndGivesTheirOwnBackOnCtrlC) {
  const Plugin plugin = GetParam();
  const std::string built_package =
      XPURSUIT_BUILD_DIR "/plasma/share/plasma/wallpapers/x11.xpursuit.wallpaper/metadata.json";
  if (plugin == Plugin::built && !fs::exists(built_package))
    GTEST_SKIP() << "this build has no Plasma plugin (XPURSUIT_PLASMA is off)";
  xtest::PlasmaSession session({.width = 640, .height = 480, .outputs = 2, .nested = true});
  session.use_wallpaper("org.kde.color", {{"Color", "#00c000"}});
  ASSERT_TRUE(xtest::eventually([&] { return shows(session, own_colour); }, 20s, 200ms))
      << session.logs();
  const std::string binary =
      plugin == Plugin::stand_in ? make_stand_in_build(session) : XPURSUIT_BUILD_DIR "/xpursuit";
  xtest::ProcessOptions options = session.client_options();
  options.environment["XPURSUIT_BINARY"] = binary;
  xtest::Process run(session.as_user({"bash", XPURSUIT_SOURCE_DIR "/scripts/run"}), options);

  // The stand-in shows its colour. The build's plugin runs the build's xpursuit, a scene per
  // screen, and the chase moves over Plasma's own picture.
  auto scenes = [&] {
    std::vector<std::string> programs = scene_programs(session);
    return std::count(programs.begin(), programs.end(), fs::canonical(binary).string());
  };
  auto plays = [&] {
    if (plugin == Plugin::stand_in)
      return shows(session, stand_in_colour);
    if (scenes() != 2)
      return false;
    xtest::Image before = session.screen();
    xtest::pause_for(500ms);
    return !shows(session, own_colour) && session.screen().pixels != before.pixels;
  };
  const std::string chosen = "x11.xpursuit.wallpaper x11.xpursuit.wallpaper ";
  std::string last;
  bool switched = xtest::eventually(
      [&] {
        try {
          last = wallpapers_text(session);
        } catch (const std::exception &e) {
          last = e.what(); // plasmashell is starting again
        }
        return (last == chosen && plays()) || !run.running();
      },
      90s, 500ms);
  ASSERT_TRUE(switched && run.running())
      << "wallpapers: " << last << "\nscenes: " << testing::PrintToString(scene_programs(session))
      << "\nscripts/run: " << run.err() << "\n"
      << session.logs();
  const std::string data_home = session.home() + "/.local/share";
  const std::string package_link = data_home + "/plasma/wallpapers/x11.xpursuit.wallpaper";
  const std::string module_link = session.home() + "/.local/lib/qml/x11/xpursuit";
  EXPECT_TRUE(fs::is_symlink(package_link));
  EXPECT_TRUE(fs::is_symlink(module_link));
  run.send(SIGINT);
  xtest::ProcessResult ended = run.wait(60s);
  EXPECT_TRUE(ended.exited && ended.exit_status == 130) << xtest::describe(ended);
  EXPECT_EQ(wallpapers_text(session), "org.kde.color org.kde.color ");
  EXPECT_TRUE(xtest::eventually([&] { return shows(session, own_colour); }, 20s, 200ms))
      << "the desktops' own colour is not back";
  EXPECT_FALSE(fs::exists(package_link) || fs::is_symlink(package_link));
  EXPECT_FALSE(fs::exists(module_link) || fs::is_symlink(module_link));
  EXPECT_TRUE(xtest::eventually([&] { return scene_programs(session).empty(); }, 20s, 100ms))
      << "left running: " << testing::PrintToString(scene_programs(session));
}

INSTANTIATE_TEST_SUITE_P(Plugins, PlasmaRunTest, testing::Values(Plugin::stand_in, Plugin::built),
                         [](const testing::TestParamInfo<Plugin> &info) {
                           return info.param == Plugin::stand_in ? "StandIn" : "Built";
                         });

} // namespace
