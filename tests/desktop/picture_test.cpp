// SPDX-License-Identifier: MIT
// --wallpaper FILE: the picture decoded and filled to a screen as swaybg's "fill" does, and
// under X shown in place of the published wallpaper, or refused before anything starts.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/picture.h"
#include "desktop_checks.h"
#include "support/pixels.h"
#include "support/process.h"
#include "support/program.h"
#include "support/xvfb.h"

namespace {

const std::string host_binary = desktop_test::host_binary();

// A folder of the test's own, removed at its end.
struct Folder {
  std::string path;
  Folder() {
    char name[] = "/tmp/xpursuit-picture-XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() { xtest::run({"rm", "-rf", path}); }
};

// A binary PPM of w x h whose pixel (x, y) is colour(x, y).
template <typename Colour>
std::string write_ppm(const std::string &path, int w, int h, Colour colour) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t rgb = colour(x, y);
      out.put(char(rgb >> 16)).put(char(rgb >> 8)).put(char(rgb));
    }
  }
  return path;
}

// Four quadrants of one colour each, in none of the scene's colours: where each lands after
// a fill tells what was scaled and what was cropped.
uint32_t quadrant(int x, int y, int w, int h) {
  static const uint32_t colours[4] = {0x806040, 0x408060, 0x604080, 0x708090};
  return colours[(x < w / 2 ? 0 : 1) + (y < h / 2 ? 0 : 2)];
}

struct FillCase {
  const char *name;
  int source_width, source_height, width, height;
  // The quadrant colours expected at four points of the filled picture (its quarter points).
  uint32_t top_left, top_right, bottom_left, bottom_right;
};

// Wider pictures lose their sides, taller ones their top and bottom; a smaller one grows.
const FillCase fill_cases[] = {
    {"same_size", 80, 60, 80, 60, 0x806040, 0x408060, 0x604080, 0x708090},
    {"wider_crops_the_sides", 400, 100, 100, 100, 0x806040, 0x408060, 0x604080, 0x708090},
    {"taller_crops_top_and_bottom", 100, 400, 100, 100, 0x806040, 0x408060, 0x604080, 0x708090},
    {"smaller_grows", 20, 10, 200, 100, 0x806040, 0x408060, 0x604080, 0x708090},
};

TEST(Picture, FillsAsSwaybgDoes) {
  Folder folder;
  for (const FillCase &c : fill_cases) {
    std::string file =
        write_ppm(folder.path + "/" + c.name + ".ppm", c.source_width, c.source_height,
                  [&](int x, int y) { return quadrant(x, y, c.source_width, c.source_height); });
    RgbPicture picture;
    std::string error;
    ASSERT_TRUE(load_picture(file.c_str(), picture, error)) << c.name << ": " << error;
    ASSERT_EQ(picture.width, c.source_width) << c.name;
    RgbPicture filled = fill_picture(picture, c.width, c.height);
    ASSERT_EQ(filled.width, c.width) << c.name;
    ASSERT_EQ(filled.height, c.height) << c.name;
    ASSERT_EQ(filled.pixels.size(), size_t(c.width) * size_t(c.height)) << c.name;
    auto at = [&](int x, int y) { return filled.pixels[size_t(y) * size_t(c.width) + size_t(x)]; };
    int qx = c.width / 4, qy = c.height / 4;
    EXPECT_EQ(at(qx, qy), c.top_left) << c.name;
    EXPECT_EQ(at(c.width - 1 - qx, qy), c.top_right) << c.name;
    EXPECT_EQ(at(qx, c.height - 1 - qy), c.bottom_left) << c.name;
    EXPECT_EQ(at(c.width - 1 - qx, c.height - 1 - qy), c.bottom_right) << c.name;
  }
  // A wide picture keeps its middle: its outer quarters are cut away, so the first column
  // shows what stood a third of the way in.
  std::string stripes = write_ppm(folder.path + "/stripes.ppm", 300, 100, [](int x, int) {
    return x < 100 ? 0x111111u : x < 200 ? 0x222222u : 0x333333u;
  });
  RgbPicture picture;
  std::string error;
  ASSERT_TRUE(load_picture(stripes.c_str(), picture, error)) << error;
  RgbPicture middle = fill_picture(picture, 100, 100);
  EXPECT_EQ(middle.pixels[50 * 100 + 2], 0x222222u) << "the crop is not centred";
  EXPECT_EQ(middle.pixels[50 * 100 + 97], 0x222222u) << "the crop is not centred";
}

TEST(Picture, SaysWhyAFileCantBeRead) {
  Folder folder;
  std::string text = folder.path + "/notes.png";
  std::ofstream(text) << "not a picture\n";
  for (const std::string &file : {folder.path + "/missing.png", text}) {
    RgbPicture picture;
    std::string error;
    EXPECT_FALSE(load_picture(file.c_str(), picture, error)) << file;
    EXPECT_NE(error, "") << file << ": no reason given";
  }
}

// Under X the picture, filled to the screen, is D's background, whatever wallpaper is
// published: every pixel of the screen is the picture's or the scene's; the scene's erase
// boxes restore the picture (or the build's background colour, where it sets one).
TEST(HostWallpaperOption, TakesThePlaceOfThePublishedWallpaper) {
  Folder folder;
  xtest::Xvfb server(400, 300);
  xtest::Connection connection(server);
  Window root = DefaultRootWindow(connection.get());
  Pixmap published = XCreatePixmap(connection, root, 400, 300, 24);
  GC gc = XCreateGC(connection, published, 0, nullptr);
  XSetForeground(connection, gc, 0x30a030);
  XFillRectangle(connection, published, gc, 0, 0, 400, 300);
  XFreeGC(connection, gc);
  XChangeProperty(connection, root, XInternAtom(connection, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char *>(&published), 1);
  XSync(connection, False);
  // Twice the screen's width: the middle half shows.
  std::string file = write_ppm(folder.path + "/wide.ppm", 800, 300,
                               [](int x, int y) { return quadrant(x, y, 800, 300); });
  RgbPicture picture;
  std::string error;
  ASSERT_TRUE(load_picture(file.c_str(), picture, error)) << error;
  RgbPicture expected = fill_picture(picture, 400, 300);

  xtest::ProcessOptions options;
  options.environment = {{"DISPLAY", server.display_name()},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"XSCREENSAVER_WINDOW", std::nullopt}};
  xtest::Process host({host_binary, "--wallpaper", file}, options);
  desktop_test::SceneColours colours = desktop_test::scene_colours(connection);
  int unexplained = 0, from_picture = 0;
  auto compare = [&] {
    xtest::Image screen = xtest::read_image(connection, root);
    unexplained = from_picture = 0;
    for (size_t i = 0; i < screen.pixels.size(); ++i) {
      // A build that sets the window's background paints over the picture: the scene
      // shows on that colour instead.
      unsigned long wanted = colours.has_background ? colours.background : expected.pixels[i];
      if (screen.pixels[i] == wanted) {
        ++from_picture;
      } else if (!colours.contains(screen.pixels[i])) {
        ++unexplained;
      }
    }
    return unexplained == 0 && from_picture > 400 * 300 / 2;
  };
  EXPECT_TRUE(xtest::eventually(compare))
      << unexplained << " pixels neither the picture's nor the scene's; " << from_picture
      << " the picture's";
  host.send(SIGTERM);
  xtest::ProcessResult ended = host.wait();
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
}

// A file that can't be read ends the host with the library's reason before it has made a
// window or started xpursuit.
TEST(HostWallpaperOption, RefusesAnUnreadableFileBeforeStarting) {
  Folder folder;
  xtest::Xvfb server;
  xtest::Connection connection(server);
  Window root = DefaultRootWindow(connection.get()), parent = None, *children = nullptr;
  unsigned before = 0, after = 0;
  XQueryTree(connection, root, &root, &parent, &children, &before);
  XFree(children);
  xtest::ProcessOptions options;
  options.environment = {{"DISPLAY", server.display_name()},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"XSCREENSAVER_WINDOW", std::nullopt}};
  std::string missing = folder.path + "/missing.png";
  xtest::ProcessResult result = xtest::run({host_binary, "--wallpaper", missing}, options);
  EXPECT_TRUE(result.exited && result.exit_status == 1) << xtest::describe(result);
  EXPECT_NE(result.err.find("cannot read the wallpaper " + missing + ": "), std::string::npos)
      << xtest::describe(result);
  EXPECT_EQ(result.out, "") << "xpursuit ran";
  XQueryTree(connection, root, &root, &parent, &children, &after);
  XFree(children);
  EXPECT_EQ(after, before) << "a window was left on the root";
}

} // namespace
