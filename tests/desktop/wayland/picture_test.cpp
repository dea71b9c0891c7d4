// SPDX-License-Identifier: MIT
// --wallpaper on Wayland: a picture of 20000 x 20000 in a small file shown on sway within
// seconds, by a host that holds no more of it than an output's worth.
//
// Xlib's macros (None, Bool, Status) would break GoogleTest's headers: Xlib comes second.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/picture.h"
#include "desktop_checks.h"
#include "png_file.h"
#include "support/patience.h"
#include "support/wayland_session.h"
#include "wayland/wayland_checks.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop;

// 1.6 GB decoded whole, about 1.2 MB in its file: filled to the output, where every pixel
// no sprite covers is the picture's. (A sanitized build's allocator keeps shadow memory of
// its own, which the bound is not about.)
TEST(WaylandWallpaper, ShowsAHugePictureInBoundedMemory) {
  xtest::WaylandOptions options;
  options.width = 1024;
  options.height = 768;
  xtest::WaylandSession session(options);
  const int size = 20000;
  std::string file = session.writable_file("huge.png");
  desktop_test::write_png(
      file, size, size, false,
      [&](int x, int y) { return desktop_test::quadrant(x, y, size, size); },
      [](int y) { return y != size / 2; });
  Wallpaper wallpaper;
  RgbPicture expected;
  std::string error;
  ASSERT_TRUE(open_wallpaper(file.c_str(), wallpaper, error)) << error;
  ASSERT_TRUE(fill_picture(wallpaper, 1024, 768, expected, error)) << error;

  // The picture is decoded before xpursuit starts: the host's start is waited for as long as
  // the picture is (a sanitized build decodes it several times slower).
  pid_t host = session.launch("xpursuit-desktop",
                              {wayland_test::install_host(session), "--wallpaper", file});
  std::optional<desktop_test::SceneColours> colours;
  int from_picture = 0;
  bool shown = xtest::eventually(
      [&] {
        if (!colours) {
          std::vector<wayland_test::PrivateServer> servers = wayland_test::private_servers_of(host);
          Display *display = servers.empty() ? nullptr : wayland_test::open_private(servers[0]);
          if (display == nullptr) {
            return !session.running(host);
          }
          colours = desktop_test::scene_colours(display);
          XCloseDisplay(display);
        }
        xtest::Screenshot screen = session.screenshot();
        from_picture = 0;
        for (size_t i = 0; i < screen.pixels.size() && i < expected.pixels.size(); ++i) {
          // A build whose xpursuit sets its own background paints the root in it.
          uint32_t wanted = colours->has_background ? uint32_t(colours->background & 0xffffff)
                                                    : expected.pixels[i];
          from_picture += screen.pixels[i] == wanted ? 1 : 0;
        }
        return from_picture > 1024 * 768 / 2;
      },
      60s, 200ms);
  shown = shown && from_picture > 1024 * 768 / 2; // not a host that ended first
  EXPECT_TRUE(shown) << "only " << from_picture << " pixels of the picture shown\n"
                     << session.logs();
  long peak_kb = desktop_test::peak_rss_kb(host);
  if (XPURSUIT_TEST_SANITIZED == 0) {
    EXPECT_LT(peak_kb, 64 * 1024) << "the host's peak resident size, kB";
  }
  EXPECT_EQ(session.end(host), 0) << session.logs();
}

} // namespace
