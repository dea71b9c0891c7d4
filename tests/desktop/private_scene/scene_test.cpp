// SPDX-License-Identifier: MIT
// The private scene library on its own, as a presenter uses it: no compositor, only the
// library, a real Xvfb and xpursuit; what it shows, pauses, stops and leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "desktop/private_scene/scene.h"
#include "support/patience.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop;
namespace ps = desktop::private_scene;
namespace fs = std::filesystem;

constexpr int width = 320, height = 240;
constexpr uint32_t background = 0x123456;

char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

uint32_t pixel(const ps::Scene &scene, int x, int y) {
  const auto *row =
      reinterpret_cast<const uint32_t *>(ps::pixels(scene) + size_t(y) * size_t(ps::stride(scene)));
  return row[x] & 0xffffff;
}

// A binary PPM of one colour.
void write_ppm(const std::string &file, int w, int h, uint32_t rgb) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  for (int i = 0; i < w * h; ++i)
    out << char(rgb >> 16 & 0xff) << char(rgb >> 8 & 0xff) << char(rgb & 0xff);
}

// A presenter's reaping: every child that ended, told to the scene.
void reap(ps::Scene &scene) {
  int status = 0;
  for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;)
    ps::scene_reaped(scene, pid);
}

class PrivateScene : public testing::Test {
protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("xpursuit-scene-test." + std::to_string(getpid()));
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    picture_file_ = (runtime_ / "picture.ppm").string();
    write_ppm(picture_file_, 64, 48, background);
    std::string error;
    ASSERT_TRUE(open_wallpaper(picture_file_.c_str(), wallpaper_, error)) << error;
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(runtime_);
  }
  // Prepares and starts a scene with the solid picture on `parts`, by default the whole
  // screen, playing `program` (xpursuit by default).
  void start(ps::Scene &scene, const std::vector<desktop::Rect> &parts = {{0, 0, width, height}},
             const std::string &program = XPURSUIT_BINARY) {
    std::string error;
    ASSERT_TRUE(ps::prepare_scene(scene, error)) << error;
    ps::SceneRequest request = {width, height, {wallpaper_, parts}, program, {}};
    ASSERT_EQ(ps::start_scene(scene, request, error), ps::Start::started) << error;
  }
  // A program in xpursuit's place that draws nothing, so that the screen shows the
  // background alone (xpursuit may set a colour of its own there, as a build chooses).
  std::string still_program() {
    std::string file = (runtime_ / "still").string();
    std::ofstream(file) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  // The colours of `area`, each with how many pixels show it.
  static std::map<uint32_t, long> colours(const ps::Scene &scene, desktop::Rect area) {
    std::map<uint32_t, long> found;
    for (int y = area.y; y < area.y + area.height; ++y)
      for (int x = area.x; x < area.x + area.width; ++x)
        ++found[pixel(scene, x, y)];
    return found;
  }
  fs::path runtime_;
  std::string picture_file_;
  Wallpaper wallpaper_;
};

// Started, the scene's directory is private, its screen shows the picture and then what
// xpursuit draws, inside the rectangles take_damage reports.
TEST_F(PrivateScene, ShowsThePictureAndReportsWhatIsDrawn) {
  ps::Scene scene;
  start(scene);
  struct stat folder = {};
  ASSERT_EQ(stat(scene.directory.path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(scene.framebuffer.width, width);
  EXPECT_EQ(scene.framebuffer.height, height);
  EXPECT_GE(ps::stride(scene), width * 4);
  // The screen file is a pool one row longer than the pixels, for a presenter to share.
  EXPECT_GE(scene.framebuffer.mapping.size(),
            scene.framebuffer.offset + size_t(ps::stride(scene)) * (height + 1));
  bool drawn = xtest::eventually(
      [&] {
        for (const desktop::Rect &part : ps::take_damage(scene)) {
          EXPECT_EQ(desktop::intersect(part, {0, 0, width, height}), part);
          for (int y = part.y; y < part.y + part.height; ++y)
            for (int x = part.x; x < part.x + part.width; ++x)
              if (pixel(scene, x, y) != background)
                return true;
        }
        return false;
      },
      10s, 10ms);
  EXPECT_TRUE(drawn) << "no sprite inside the reported rectangles";
  EXPECT_EQ(ps::scene_failure(scene), "");
}

// The picture is decoded for each part and drawn there alone: the screen outside every part
// shows the build's colour, and so does a part whose file can no longer be decoded, the
// scene playing all the same.
TEST_F(PrivateScene, ThePictureFillsOnlyItsPartsAndAFileGoneShowsTheColour) {
  const std::string still = still_program();
  const desktop::Rect left = {0, 0, width / 2, height}, right = {width / 2, 0, width / 2, height};
  const std::map<uint32_t, long> pictured = {{background, long(left.width) * left.height}};
  std::map<uint32_t, long> outside;
  {
    ps::Scene scene;
    start(scene, {left}, still);
    EXPECT_EQ(colours(scene, left), pictured);
    outside = colours(scene, right);
    ASSERT_EQ(outside.size(), 1u) << "the colour, one pixel value all over";
    EXPECT_EQ(outside.count(background), 0u);
  }
  fs::remove(picture_file_);
  ps::Scene scene;
  start(scene, {left, right}, still);
  EXPECT_EQ(colours(scene, left), outside);
  EXPECT_EQ(colours(scene, right), outside);
  EXPECT_EQ(ps::scene_failure(scene), "");
}

// Without XDG_RUNTIME_DIR the directory goes in a folder of the user's own under TMPDIR;
// where that can't be had safely the scene is refused, saying why, and nothing is made
// elsewhere (mkdtemp with no folder would make it in /).
TEST_F(PrivateScene, NoSafeFolderIsRefused) {
  const fs::path open_base = runtime_ / "open";
  fs::create_directory(open_base);
  fs::permissions(open_base, fs::perms::all); // 0777, not sticky
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", open_base.c_str(), 1);
  auto made_in_root = [] {
    for (const auto &entry : fs::directory_iterator("/"))
      if (entry.path().filename().string().starts_with("xpursuit-desktop."))
        return true;
    return false;
  };
  const bool before = made_in_root();
  ps::Scene scene;
  std::string error;
  EXPECT_FALSE(ps::prepare_scene(scene, error));
  unsetenv("TMPDIR");
  EXPECT_NE(error.find("not sticky"), std::string::npos) << error;
  EXPECT_EQ(scene.directory.path(), "");
  EXPECT_TRUE(fs::is_empty(open_base));
  EXPECT_EQ(made_in_root(), before);
}

// Pause and resume stop and continue xpursuit; the stop ends it, and the scene's end takes
// Xvfb and the directory with it.
TEST_F(PrivateScene, PausesResumesAndEndsWithNothingLeft) {
  std::string directory;
  pid_t xvfb = 0, xpursuit = 0;
  {
    ps::Scene scene;
    start(scene);
    directory = scene.directory.path();
    xvfb = scene.server.pid();
    xpursuit = scene.xpursuit.pid();
    ps::pause_scene(scene);
    EXPECT_TRUE(xtest::eventually([&] { return state_of(xpursuit) == 'T'; }, 10s));
    ps::resume_scene(scene);
    EXPECT_TRUE(xtest::eventually([&] { return state_of(xpursuit) != 'T'; }, 10s));
    ps::stop_scene(scene);
    EXPECT_TRUE(xtest::eventually(
        [&] {
          reap(scene);
          return scene.play == ps::Play::ended;
        },
        10s));
  }
  EXPECT_FALSE(fs::exists(directory)) << directory;
  EXPECT_EQ(kill(xvfb, 0), -1) << "Xvfb outlived its scene";
  EXPECT_EQ(kill(xpursuit, 0), -1);
}

// An Xvfb that dies under the scene breaks its connection: the library says why and the
// presenter carries on (Xlib's I/O error exits no process).
TEST_F(PrivateScene, ALostServerIsReportedNotFatal) {
  ps::Scene scene;
  start(scene);
  kill(scene.server.pid(), SIGKILL);
  bool told = xtest::eventually(
      [&] {
        ps::take_damage(scene);
        return !ps::scene_failure(scene).empty();
      },
      10s, 10ms);
  EXPECT_TRUE(told);
  EXPECT_EQ(ps::scene_fd(scene), -1);
  EXPECT_TRUE(ps::take_damage(scene).empty());
}

} // namespace
