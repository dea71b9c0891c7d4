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

struct OrderCase {
  const char *name;
  int carriers;    // root children with a well-formed "__SWM_VROOT", each naming its own window
  bool lower_last; // lower the last carrier below all others
  int expected;    // carrier whose window is chosen, -1 for the root
};

// The named windows live inside one holder, so the root's children are the carriers and it.
class FindTargetWindow : public testing::Test {
protected:
  void TearDown() override { clear(); }
  // Destroys every carrier and named window, for the next case.
  void clear() {
    for (Window carrier : carriers)
      XDestroyWindow(display, carrier);
    if (holder != None)
      XDestroyWindow(display, holder);
    XSync(display, False);
    carriers.clear();
    holder = None;
  }
  // A new carrier on top of the others, its property in the given shape naming `named`.
  Window carry(Window named, xtest::VrootShape shape = {}) {
    carriers.push_back(XCreateSimpleWindow(display, connection.root(), 0, 0, 1, 1, 0, 0, 0));
    xtest::set_vroot_property(display, carriers.back(), named, shape, connection.root());
    return carriers.back();
  }
  Window named_window() {
    if (holder == None)
      holder = XCreateSimpleWindow(display, connection.root(), 0, 0, 10, 10, 0, 0, 0);
    return XCreateSimpleWindow(display, holder, 0, 0, 5, 5, 0, 0, 0);
  }
  Window find() {
    XSync(display, False);
    return find_target_window(display, connection.screen());
  }

  xtest::Xvfb server{320, 240};
  xtest::Connection connection{server};
  Display *display = connection;
  Window holder = None;
  std::vector<Window> carriers;
};

TEST_F(FindTargetWindow, TakesTheFirstVirtualRootInChildOrder) {
  const OrderCase cases[] = {
      {"no carrier", 0, false, -1},
      {"one carrier", 1, false, 0},
      {"two carriers: the bottom-most", 2, false, 0},
      {"two carriers, the later one lowered to the bottom", 2, true, 1},
  };
  for (const OrderCase &c : cases) {
    std::vector<Window> named;
    for (int i = 0; i < c.carriers; ++i) {
      named.push_back(named_window());
      carry(named.back());
    }
    if (c.lower_last)
      XLowerWindow(display, carriers.back());
    Window expected = c.expected < 0 ? connection.root() : named[static_cast<size_t>(c.expected)];
    EXPECT_EQ(find(), expected) << c.name;
    clear();
  }
}

// Each shape alone, then below a well-formed carrier: a property passed over leaves the walk
// to go on. The lookup reads only the id; what the program then does with an id that is no
// window the robustness tests show.
TEST_F(FindTargetWindow, TakesAPropertyOnlyInItsWellFormedShape) {
  for (const xtest::PropertyCase &c : xtest::property_cases()) {
    Window spelled = named_window();
    if (c.names == xtest::PropertyCase::destroyed_window) {
      XDestroyWindow(display, spelled);
    } else if (c.names == xtest::PropertyCase::window_zero) {
      spelled = 0;
    }
    carry(spelled, c.shape);
    EXPECT_EQ(find(), c.names_target ? spelled : connection.root()) << c.name << " alone";
    Window good = named_window();
    carry(good);
    EXPECT_EQ(find(), c.names_target ? spelled : good) << c.name << ", then a good carrier";
    clear();
  }
}

struct GeometryCase {
  const char *name;
  int width, height;             // the screen
  int vroot_width, vroot_height; // 0: no virtual root
};

void PrintTo(const GeometryCase &c, std::ostream *out) {
  *out << c.name;
}

class OpenDisplayTarget : public testing::TestWithParam<GeometryCase> {};

TEST_P(OpenDisplayTarget, GeometryIsTheScreensWhateverTheTarget) {
  const GeometryCase &c = GetParam();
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
  EXPECT_EQ(draw_context.play_height, c.height - rows_below_play_band) << c.name;
  EXPECT_EQ(draw_context.black_pixel, BlackPixel(connection.get(), 0)) << c.name;
  EXPECT_EQ(draw_context.white_pixel, WhitePixel(connection.get(), 0)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Screens, OpenDisplayTarget,
    testing::Values(GeometryCase{"root_1024x768", 1024, 768, 0, 0},
                    GeometryCase{"larger_virtual_root_on_640x480", 640, 480, 1600, 1200},
                    GeometryCase{"smaller_virtual_root_on_640x480", 640, 480, 300, 200}),
    [](const testing::TestParamInfo<GeometryCase> &info) { return info.param.name; });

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

// The build's own colour names; Xvfb's 24-bit screen has every name a build may use.
TEST(SetupPaletteAndGc, SlotsHoldTheBuildsColoursInOrderAndTheBackgroundSetting) {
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

  const bool sets_background = std::string(settings.background) != "none";
  // What the target shows after start-up where the first crowd doesn't reach (rows 51 to
  // 161 of a 240-row screen), and its background after the run.
  const unsigned long kept = xtest::background_with(connection, settings.background, background);
  const unsigned long shown = sets_background ? kept : drawn;
  {
    xtest::ProgramSession session(server.display_name());
    const char *names[palette_slot_count] = {settings.red,  settings.white, settings.green,
                                             settings.blue, settings.black, settings.yellow};
    for (int slot = 0; slot < palette_slot_count; ++slot)
      EXPECT_EQ(palette.slot[slot], xtest::named_pixel(connection, names[slot]))
          << "slot " << slot << " (" << names[slot] << ")";
    EXPECT_EQ(
        xtest::read_image(connection, connection.root(), 0, 51, 320, 111).count_other_than(shown),
        0)
        << "background \"" << settings.background << "\": "
        << (sets_background ? "the target was not cleared to it at start-up"
                            : "the target was cleared at start-up");
  }
  XClearWindow(connection, connection.root());
  XSync(connection, False);
  EXPECT_EQ(xtest::read_image(connection, connection.root()).count_other_than(kept), 0)
      << "background \"" << settings.background << "\": the target's background is not "
      << (sets_background ? "the setting's" : "its own");
}

} // namespace
