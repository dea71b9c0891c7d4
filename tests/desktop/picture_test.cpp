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
#include "png_file.h"
#include "support/pixels.h"
#include "support/process.h"
#include "support/program.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop;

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

// The wallpaper of `file`, filled to width x height; fails the test when it can't be.
RgbPicture filled(const std::string &file, int width, int height) {
  Wallpaper wallpaper;
  RgbPicture picture;
  std::string error;
  EXPECT_TRUE(open_wallpaper(file.c_str(), wallpaper, error)) << file << ": " << error;
  EXPECT_TRUE(fill_picture(wallpaper, width, height, picture, error)) << file << ": " << error;
  return picture;
}

struct FillCase {
  const char *name;
  int source_width, source_height, width, height;
};

// Wider pictures lose their sides, taller ones their top and bottom; a smaller one grows;
// a PNG far larger than the screen is averaged in blocks as it is decoded, down to about
// the size that covers the screen, and filled from that.
const FillCase fill_cases[] = {
    {"same_size", 80, 60, 80, 60},
    {"wider_crops_the_sides", 400, 100, 100, 100},
    {"taller_crops_top_and_bottom", 100, 400, 100, 100},
    {"smaller_grows", 20, 10, 200, 100},
    {"six_times_larger", 1200, 600, 200, 100},
    {"larger_and_wider", 3001, 401, 150, 100},
    {"larger_and_taller", 301, 2999, 100, 97},
};

// Each case as a PPM, which gdk-pixbuf's loader decodes, and as a PNG, which libpng does.
TEST(Picture, FillsAsSwaybgDoes) {
  Folder folder;
  for (const FillCase &c : fill_cases) {
    auto colour = [&](int x, int y) {
      return desktop_test::quadrant(x, y, c.source_width, c.source_height);
    };
    for (const std::string format : {"ppm", "png"}) {
      std::string name = std::string(c.name) + "." + format, file = folder.path + "/" + name;
      if (format == "ppm") {
        write_ppm(file, c.source_width, c.source_height, colour);
      } else {
        desktop_test::write_png(file, c.source_width, c.source_height, false, colour);
      }
      RgbPicture picture = filled(file, c.width, c.height);
      ASSERT_EQ(picture.width, c.width) << name;
      ASSERT_EQ(picture.height, c.height) << name;
      ASSERT_EQ(picture.pixels.size(), size_t(c.width) * size_t(c.height)) << name;
      auto at = [&](int x, int y) {
        return picture.pixels[size_t(y) * size_t(c.width) + size_t(x)];
      };
      // The quadrant colours at the filled picture's quarter points: where each landed.
      int qx = c.width / 4, qy = c.height / 4;
      EXPECT_EQ(at(qx, qy), desktop_test::quadrant(0, 0, 2, 2)) << name;
      EXPECT_EQ(at(c.width - 1 - qx, qy), desktop_test::quadrant(1, 0, 2, 2)) << name;
      EXPECT_EQ(at(qx, c.height - 1 - qy), desktop_test::quadrant(0, 1, 2, 2)) << name;
      EXPECT_EQ(at(c.width - 1 - qx, c.height - 1 - qy), desktop_test::quadrant(1, 1, 2, 2))
          << name;
    }
  }
  // A wide picture keeps its middle: its outer quarters are cut away, so the first column
  // shows what stood a third of the way in.
  auto stripes = [](int x, int) { return x < 100 ? 0x111111u : x < 200 ? 0x222222u : 0x333333u; };
  std::string ppm = write_ppm(folder.path + "/stripes.ppm", 300, 100, stripes);
  std::string png = folder.path + "/stripes.png";
  desktop_test::write_png(png, 3000, 1000, false, [&](int x, int y) { return stripes(x / 10, y); });
  for (const std::string &file : {ppm, png}) {
    RgbPicture middle = filled(file, 100, 100);
    ASSERT_EQ(middle.pixels.size(), 100u * 100u) << file;
    EXPECT_EQ(middle.pixels[50 * 100 + 2], 0x222222u) << file << ": the crop is not centred";
    EXPECT_EQ(middle.pixels[50 * 100 + 97], 0x222222u) << file << ": the crop is not centred";
  }
}

// Transparent parts show as over black, in a picture decoded whole and in one averaged.
TEST(Picture, ShowsTransparencyOverBlack) {
  Folder folder;
  const struct {
    const char *name;
    int size;
  } cases[] = {{"small", 40}, {"averaged", 800}};
  for (const auto &c : cases) {
    std::string file = folder.path + "/" + c.name + ".png";
    // The left half opaque red, the right half red at a quarter.
    desktop_test::write_png(file, c.size, c.size, true,
                            [&](int x, int) { return x < c.size / 2 ? 0xffff0000u : 0x40ff0000u; });
    RgbPicture picture = filled(file, 40, 40);
    ASSERT_EQ(picture.pixels.size(), 40u * 40u) << c.name;
    EXPECT_EQ(picture.pixels[20 * 40 + 5], 0xff0000u) << c.name;
    uint32_t dimmed = picture.pixels[20 * 40 + 34];
    EXPECT_TRUE((dimmed >> 16) >= 0x3f && (dimmed >> 16) <= 0x41 && (dimmed & 0xffff) == 0)
        << c.name << ": " << std::hex << dimmed;
  }
}

// A JPEG whose EXIF orientation turns it a quarter (6: the top row shows as the right
// column) is filled as it shows, decoded at a reduced size or not: its left half, red, is
// the top. JPEG's colours are near, not exact: each half is told by its strongest channel.
TEST(Picture, TurnsAsItsExifOrientationSays) {
  Folder folder;
  for (int size : {100, 1600}) {
    std::string plain = folder.path + "/plain-" + std::to_string(size) + ".jpg";
    std::string side = std::to_string(size) + "x" + std::to_string(size);
    xtest::ProcessResult made = xtest::run({"convert", "-size", side, "xc:#c00000", "-size", side,
                                            "xc:#0000c0", "+append", "-quality", "95", plain});
    ASSERT_TRUE(made.exited && made.exit_status == 0) << xtest::describe(made);
    std::string bytes;
    {
      std::ifstream in(plain, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // An APP1 segment after the start of image: "Exif", a big-endian TIFF header and one
    // entry, Orientation (0x0112), a SHORT of 6.
    const std::string tiff("MM\0\x2a\0\0\0\x08"
                           "\0\x01"
                           "\x01\x12\0\x03\0\0\0\x01\0\x06\0\0"
                           "\0\0\0\0",
                           26);
    std::string app = std::string("Exif\0\0", 6) + tiff;
    std::string segment =
        std::string("\xff\xe1") + char((app.size() + 2) >> 8) + char((app.size() + 2) & 0xff) + app;
    std::string file = folder.path + "/turned-" + std::to_string(size) + ".jpg";
    std::ofstream(file, std::ios::binary) << bytes.substr(0, 2) << segment << bytes.substr(2);
    RgbPicture picture = filled(file, 100, 100);
    ASSERT_EQ(picture.pixels.size(), 100u * 100u) << file;
    auto redder = [&](int x, int y) {
      uint32_t p = picture.pixels[size_t(y) * 100 + size_t(x)];
      return (p >> 16 & 0xff) > (p & 0xff) + 0x60;
    };
    auto bluer = [&](int x, int y) {
      uint32_t p = picture.pixels[size_t(y) * 100 + size_t(x)];
      return (p & 0xff) > (p >> 16 & 0xff) + 0x60;
    };
    EXPECT_TRUE(redder(50, 10) && redder(10, 10) && redder(90, 10)) << file << ": not red on top";
    EXPECT_TRUE(bluer(50, 90) && bluer(10, 90) && bluer(90, 90)) << file << ": not blue below";
  }
}

// Files that are not pictures, are cut short or damaged, or would take too much memory to
// decode, are refused by the first look, with a reason; a picture too large for gdk-pixbuf
// is refused before its pixels are read.
struct Unreadable {
  const char *name;
  std::string said; // found in the reason
};

const Unreadable unreadable_cases[] = {
    {"missing.png", "No such file"}, {"notes.png", ""},           {"cut_short.png", "ends"},
    {"damaged.png", "IDAT"},         {"huge.ppm", "20000x20000"},
};

// Writes the file of an Unreadable case into `folder`.
std::string write_unreadable(const std::string &folder, const std::string &name) {
  std::string file = folder + "/" + name;
  if (name == "notes.png") {
    std::ofstream(file) << "not a picture\n";
  } else if (name == "cut_short.png" || name == "damaged.png") {
    desktop_test::write_png(file, 300, 200, false,
                            [](int x, int y) { return uint32_t(x * 7919 ^ y * 104729); });
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (name == "cut_short.png") {
      bytes.resize(bytes.size() * 2 / 3);
    } else {
      bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55); // inside the IDAT
    }
    std::ofstream(file, std::ios::binary) << bytes;
  } else if (name == "huge.ppm") {
    // The header of 1.6 GB of pixels and none of them.
    std::ofstream(file, std::ios::binary) << "P6\n20000 20000\n255\n" << std::string(64, 'x');
  }
  return file;
}

TEST(Picture, SaysWhyAFileCantBeRead) {
  Folder folder;
  for (const Unreadable &c : unreadable_cases) {
    std::string file = write_unreadable(folder.path, c.name);
    Wallpaper wallpaper;
    std::string error;
    EXPECT_FALSE(open_wallpaper(file.c_str(), wallpaper, error)) << c.name;
    EXPECT_NE(error, "") << c.name << ": no reason given";
    EXPECT_NE(error.find(c.said), std::string::npos) << c.name << ": " << error;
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
                               [](int x, int y) { return desktop_test::quadrant(x, y, 800, 300); });
  RgbPicture expected = filled(file, 400, 300);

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

// A file that can't be read, or would pass the memory bound, ends the host with the reason
// before it has made a window or started xpursuit.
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
  for (const Unreadable &c : unreadable_cases) {
    std::string file = write_unreadable(folder.path, c.name);
    xtest::ProcessResult result = xtest::run({host_binary, "--wallpaper", file}, options);
    EXPECT_TRUE(result.exited && result.exit_status == 1)
        << c.name << ": " << xtest::describe(result);
    EXPECT_NE(result.err.find("cannot read the wallpaper " + file + ": "), std::string::npos)
        << c.name << ": " << xtest::describe(result);
    EXPECT_NE(result.err.find(c.said), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.name << ": xpursuit ran";
  }
  XQueryTree(connection, root, &root, &parent, &children, &after);
  XFree(children);
  EXPECT_EQ(after, before) << "a window was left on the root";
}

// A PNG of 20000 x 20000 in about 1.2 MB, 1.6 GB decoded whole: shown within seconds by a
// host that never holds more than a screen's worth of it. (A sanitized build's allocator
// keeps shadow memory of its own, which the bound is not about.)
TEST(HostWallpaperOption, ShowsAHugePictureInBoundedMemory) {
  Folder folder;
  const int size = 20000;
  std::string file = folder.path + "/huge.png";
  desktop_test::write_png(
      file, size, size, false,
      [&](int x, int y) { return desktop_test::quadrant(x, y, size, size); },
      [](int y) { return y != size / 2; });
  xtest::Xvfb server(1024, 768);
  xtest::Connection connection(server);
  Window root = DefaultRootWindow(connection.get());
  RgbPicture expected = filled(file, 1024, 768);
  ASSERT_EQ(expected.pixels.size(), 1024u * 768u);

  xtest::ProcessOptions options;
  options.environment = {{"DISPLAY", server.display_name()},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"XSCREENSAVER_WINDOW", std::nullopt}};
  xtest::Process host({host_binary, "--wallpaper", file}, options);
  desktop_test::SceneColours colours = desktop_test::scene_colours(connection);
  int from_picture = 0;
  bool shown = xtest::eventually(
      [&] {
        xtest::Image screen = xtest::read_image(connection, root);
        from_picture = 0;
        for (size_t i = 0; i < screen.pixels.size(); ++i) {
          unsigned long wanted = colours.has_background ? colours.background : expected.pixels[i];
          from_picture += screen.pixels[i] == wanted ? 1 : 0;
        }
        return from_picture > 1024 * 768 / 2;
      },
      20s, 100ms);
  EXPECT_TRUE(shown) << "only " << from_picture << " pixels of the picture shown; " << host.err();
  long peak_kb = desktop_test::peak_rss_kb(host.pid());
  if (XPURSUIT_TEST_SANITIZED == 0) {
    EXPECT_LT(peak_kb, 64 * 1024) << "the host's peak resident size, kB";
  }
  host.send(SIGTERM);
  xtest::ProcessResult ended = host.wait();
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
}

} // namespace
