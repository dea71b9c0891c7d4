// SPDX-License-Identifier: MIT
// The display target, the screen geometry and colour allocation, run in-process.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "display/draw_context.h"
#include "support/pixels.h"
#include "support/session.h"
#include "support/vroot.h"
#include "support/xvfb.h"

namespace {

struct TargetCase {
  const char *name;
  // Root children carrying "__SWM_VROOT" in these shapes, created in this order (so
  // bottom-most first); each names a window of its own.
  std::vector<xtest::VrootShape> carriers;
  bool lower_last; // lower the last carrier below all others
  int expected;    // carrier whose window is chosen, -1 for the root
};

TEST(FindTargetWindow, TakesTheFirstWellFormedVirtualRootInChildOrder) {
  const TargetCase cases[] = {
      {"no carrier", {}, false, -1},
      {"one WINDOW/32 carrier", {{XA_WINDOW, 32, 1}}, false, 0},
      {"two WINDOW/32 carriers: the bottom-most",
       {{XA_WINDOW, 32, 1}, {XA_WINDOW, 32, 1}},
       false,
       0},
      {"two WINDOW/32 carriers, the later one lowered to the bottom",
       {{XA_WINDOW, 32, 1}, {XA_WINDOW, 32, 1}},
       true,
       1},
      {"CARDINAL/32 carrier passed over", {{XA_CARDINAL, 32, 1}, {XA_WINDOW, 32, 1}}, false, 1},
      {"WINDOW/8 carrier passed over", {{XA_WINDOW, 8, 4}, {XA_WINDOW, 32, 1}}, false, 1},
      {"WINDOW/16 carrier alone: the root", {{XA_WINDOW, 16, 2}}, false, -1},
      {"empty WINDOW/32 carrier passed over", {{XA_WINDOW, 32, 0}, {XA_WINDOW, 32, 1}}, false, 1},
      {"WINDOW/32 carrier with two items: its first", {{XA_WINDOW, 32, 2}}, false, 0},
      {"only ill-formed carriers: the root",
       {{XA_CARDINAL, 32, 1}, {XA_STRING, 8, 4}, {XA_WINDOW, 8, 4}, {XA_WINDOW, 32, 0}},
       false,
       -1},
  };
  xtest::Xvfb server(320, 240);
  xtest::Connection connection(server);
  Display *display = connection;
  for (const TargetCase &c : cases) {
    // The named windows live inside one holder, so the root's children are the carriers and it.
    Window holder = XCreateSimpleWindow(display, connection.root(), 0, 0, 10, 10, 0, 0, 0);
    std::vector<Window> carriers, named;
    for (const xtest::VrootShape &shape : c.carriers) {
      named.push_back(XCreateSimpleWindow(display, holder, 0, 0, 5, 5, 0, 0, 0));
      carriers.push_back(XCreateSimpleWindow(display, connection.root(), 0, 0, 1, 1, 0, 0, 0));
      xtest::set_vroot_property(display, carriers.back(), named.back(), shape);
    }
    if (c.lower_last)
      XLowerWindow(display, carriers.back());
    XSync(display, False);

    Window expected = c.expected < 0 ? connection.root() : named[static_cast<size_t>(c.expected)];
    EXPECT_EQ(find_target_window(display, connection.screen()), expected) << c.name;

    for (Window carrier : carriers)
      XDestroyWindow(display, carrier);
    XDestroyWindow(display, holder);
    XSync(display, False);
  }
}

struct GeometryCase {
  const char *name;
  int width, height;             // the screen
  int vroot_width, vroot_height; // 0: no virtual root
};

TEST(OpenDisplayTarget, GeometryIsTheScreensWhateverTheTarget) {
  const GeometryCase cases[] = {
      {"1024x768 root", 1024, 768, 0, 0},
      {"640x480 under a larger virtual root", 640, 480, 1600, 1200},
      {"640x480 under a smaller virtual root", 640, 480, 300, 200},
  };
  for (const GeometryCase &c : cases) {
    xtest::Xvfb server(c.width, c.height);
    xtest::Connection connection(server);
    Window expected_target = connection.root();
    if (c.vroot_width > 0) {
      expected_target = XCreateSimpleWindow(connection, connection.root(), 0, 0,
                                            static_cast<unsigned>(c.vroot_width),
                                            static_cast<unsigned>(c.vroot_height), 0, 0, 0);
      xtest::set_vroot_property(connection, expected_target, expected_target);
      XMapWindow(connection, expected_target);
      XSync(connection, False);
    }

    xtest::ProgramSession session(server.display_name());
    EXPECT_EQ(draw_context.target, expected_target) << c.name;
    EXPECT_EQ(draw_context.screen, connection.screen()) << c.name;
    EXPECT_EQ(draw_context.width, c.width) << c.name;
    EXPECT_EQ(draw_context.play_height, c.height - 120) << c.name;
    EXPECT_EQ(draw_context.black_pixel, BlackPixel(connection.get(), 0)) << c.name;
    EXPECT_EQ(draw_context.white_pixel, WhitePixel(connection.get(), 0)) << c.name;
  }
}

TEST(AllocColor, KnownNamesGiveTheServersPixelAndOthersTheFallback) {
  xtest::Xvfb server(320, 240, 16);
  xtest::Connection connection(server);
  xtest::ProgramSession session(server.display_name());

  // Fallbacks no allocation could return, so a match can only be the fallback itself.
  const unsigned long fallbacks[] = {0xfedcba, 0x123456};
  for (unsigned long fallback : fallbacks) {
    for (const char *name : {"no-such-colour", "", "#zzzzzz"})
      EXPECT_EQ(alloc_color(name, fallback), fallback) << '"' << name << "\" with " << fallback;
    for (const char *name : {"red", "navy", "#123456"})
      EXPECT_EQ(alloc_color(name, fallback), xtest::named_pixel(connection, name)) << name;
  }
}

TEST(SetupPaletteAndGc, SlotsHoldTheShippedColoursInOrderAndTheTargetIsLeftAlone) {
  xtest::Xvfb server(320, 240);
  xtest::Connection connection(server);
  unsigned long background = xtest::named_pixel(connection, "dark slate gray");
  unsigned long drawn = xtest::named_pixel(connection, "orange");
  xtest::set_background(connection, connection.root(), background);
  // Paint over the background without changing it: only a clear would bring it back.
  GC gc = XCreateGC(connection, connection.root(), 0, nullptr);
  XSetForeground(connection, gc, drawn);
  XFillRectangle(connection, connection.root(), gc, 0, 0, 320, 240);
  XFreeGC(connection, gc);
  XSync(connection, False);

  {
    xtest::ProgramSession session(server.display_name());
    session.sync();
    const char *names[palette_slot_count] = {"red", "white", "green", "blue", "black", "yellow"};
    for (int slot = 0; slot < palette_slot_count; ++slot)
      EXPECT_EQ(palette.slot[slot], xtest::named_pixel(connection, names[slot]))
          << "slot " << slot << " (" << names[slot] << ")";
    EXPECT_EQ(xtest::read_image(connection, connection.root()).count_other_than(drawn), 0)
        << "background \"none\": the target was cleared at start-up";
  }
  XClearWindow(connection, connection.root());
  XSync(connection, False);
  EXPECT_EQ(xtest::read_image(connection, connection.root()).count_other_than(background), 0)
      << "background \"none\": the target's background was changed";
}

} // namespace
