// SPDX-License-Identifier: MIT
// The nine bitmaps (compiled in, on the server, in their XBM files) and the two primitives.
#include <gtest/gtest.h>
// After GoogleTest, whose names (None among them) Xlib would otherwise turn into macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "display/draw_context.h"
#include "scene/mover.h"
#include "scene_reference.h"
#include "support/pixels.h"
#include "support/session.h"
#include "support/xvfb.h"

namespace {

using scene_test::Canvas;
using scene_test::same_pixels;
using scene_test::SceneScreen;
using scene_test::sprite_name;
using scene_test::sprite_picture;

using Picture = std::vector<std::string>;

// All nine sprites, in the order sprite_name lists them.
const SpriteId all_sprites[] = {runaway_body, runaway_detail, car_body,    car_markings, car_light,
                                heli_right,   heli_left,      fan_outline, fan_shirt};

::testing::AssertionResult same_picture(const Picture &actual, const Picture &expected) {
  // A row-count mismatch is reported on its own, since rows cannot then be paired; otherwise every
  // differing row is shown above its expected text.
  if (actual == expected)
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (actual.size() != expected.size())
    return failure << actual.size() << " rows, not " << expected.size();
  for (size_t row = 0; row < actual.size(); ++row)
    if (actual[row] != expected[row])
      failure << "\nrow " << row << " is " << actual[row] << "\n   expected " << expected[row];
  return failure;
}

// A depth-1 image as a picture: pixel 1 is a set bit.
Picture picture_of_image(const xtest::Image &image) {
  Picture rows;
  // The loops run over the image's own origin and size, so at() is given the coordinates it was
  // read at. Any nonzero pixel counts as set.
  for (int y = image.y; y < image.y + image.height; ++y) {
    std::string text;
    for (int x = image.x; x < image.x + image.width; ++x)
      text += image.at(x, y) != 0 ? '#' : '.';
    rows.push_back(text);
  }
  return rows;
}

Picture picture_of_pixmap(Display *display, Pixmap pixmap) {
  return picture_of_image(xtest::read_image(display, pixmap));
}

// ---- The bitmaps ------------------------------------------------------------

TEST(SpriteBitmaps, CompiledBitsAreThePictures) {
  for (SpriteId sprite : all_sprites) {
    SCOPED_TRACE(sprite_name(sprite));
    Picture picture = sprite_picture(sprite);
    // The fixture's shape is checked first, because a malformed fixture would make every
    // comparison that follows meaningless.
    ASSERT_EQ(picture.size(), 32u) << "picture fixture rows";
    for (const std::string &row : picture)
      ASSERT_EQ(row.find_first_not_of("#."), std::string::npos) << "picture fixture row " << row;
    const SpriteBitmap &bitmap = sprite_bitmaps[sprite];
    EXPECT_EQ(bitmap.width, 32);
    EXPECT_EQ(bitmap.height, 32);
    ASSERT_NE(bitmap.bits, nullptr);
    // The compiled bits are turned into rows of '#' and '.' so they compare directly with the
    // fixture.
    EXPECT_TRUE(same_picture(xtest::picture_of_bits(bitmap.bits), picture));
  }
}

// Checked on the compiled bits, which are what the program paints.
TEST(SpriteBitmaps, LayersLieInsideTheirBaseAndTheHelicoptersMirror) {
  struct Containment {
    SpriteId inner, outer;
  };
  const Containment containments[] = {
      {runaway_detail, runaway_body}, {car_markings, car_body}, {fan_shirt, fan_outline}};
  for (const Containment &pair : containments) {
    Picture inner = xtest::picture_of_bits(sprite_bitmaps[pair.inner].bits);
    Picture outer = xtest::picture_of_bits(sprite_bitmaps[pair.outer].bits);
    // inside has to be above zero, or an empty inner layer would pass the containment check
    // trivially.
    int inside = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        if (inner[y][x] == '#') {
          EXPECT_EQ(outer[y][x], '#') << sprite_name(pair.inner) << " pixel (" << x << "," << y
                                      << ") lies outside " << sprite_name(pair.outer);
          ++inside;
        }
    EXPECT_GT(inside, 0) << sprite_name(pair.inner) << " is empty";
  }

  Picture right = xtest::picture_of_bits(sprite_bitmaps[heli_right].bits);
  Picture mirrored;
  for (const std::string &row : right)
    mirrored.emplace_back(row.rbegin(), row.rend());
  EXPECT_TRUE(same_picture(xtest::picture_of_bits(sprite_bitmaps[heli_left].bits), mirrored))
      << "heli_left against heli_right read from right to left";
}

TEST(SpriteBitmaps, ServerPixmapsHoldThePictures) {
  xtest::Xvfb server(64, 64);
  xtest::ProgramSession session(server.display_name());
  // The sync lets the session's start-up finish uploading its pixmaps; they are then queried
  // through the display it left in draw_context.
  session.sync();
  Display *display = draw_context.display;
  for (SpriteId sprite : all_sprites) {
    SCOPED_TRACE(sprite_name(sprite));
    Pixmap pixmap = sprite_bitmaps[sprite].pixmap;
    ASSERT_NE(pixmap, None);
    Window root;
    int x, y;
    unsigned width, height, border, depth;
    // XGetGeometry returns zero for a drawable the server does not know, so the geometry checks
    // below only run on real pixmaps.
    ASSERT_TRUE(XGetGeometry(display, pixmap, &root, &x, &y, &width, &height, &border, &depth));
    // At depth 1 the pixel values are 0 and 1, which picture_of_image maps to '.' and '#'.
    EXPECT_EQ(depth, 1u);
    EXPECT_EQ(width, 32u);
    EXPECT_EQ(height, 32u);
    EXPECT_TRUE(same_picture(picture_of_pixmap(display, pixmap), sprite_picture(sprite)));
  }
}

// XReadBitmapFile is the parser X tools share: a file it rejects is no XBM file.
TEST(SpriteBitmaps, XbmFilesAreCanonicalAndXlibReadsThePictures) {
  xtest::Xvfb server(64, 64);
  xtest::Connection connection(server);
  for (SpriteId sprite : all_sprites) {
    const std::string name = sprite_name(sprite);
    const std::string path =
        std::string(XPURSUIT_SOURCE_DIR) + "/src/scene/bitmaps/" + name + ".xbm";
    SCOPED_TRACE(path);

    std::ifstream in(path);
    ASSERT_TRUE(in) << "cannot open";
    std::stringstream text;
    text << in.rdbuf();
    // Beyond being parseable, the text must hold these declarations spelled with the sprite's own
    // name.
    for (const std::string &line :
         {"#define " + name + "_width 32", "#define " + name + "_height 32",
          "static unsigned char " + name + "_bits[] = {"})
      EXPECT_NE(text.str().find(line), std::string::npos) << "no line \"" << line << "\"";

    unsigned width = 0, height = 0;
    int x_hot = 0, y_hot = 0;
    Pixmap pixmap = None;
    // XReadBitmapFile creates a pixmap on the connection's root and returns BitmapSuccess only
    // when the file parses.
    ASSERT_EQ(XReadBitmapFile(connection, connection.root(), path.c_str(), &width, &height, &pixmap,
                              &x_hot, &y_hot),
              BitmapSuccess);
    EXPECT_EQ(width, 32u);
    EXPECT_EQ(height, 32u);
    // Xlib sets the hot spot to -1 when the file declares none.
    EXPECT_EQ(x_hot, -1) << "no hot spot";
    EXPECT_TRUE(same_picture(picture_of_pixmap(connection, pixmap), sprite_picture(sprite)));
    // Each pixmap is freed within its own iteration.
    XFreePixmap(connection, pixmap);
  }
}

// ---- Layered drawing ----------------------------------------------------------

class Layers : public ::testing::Test {
protected:
  SceneScreen screen{160, 120};
  // The expected canvas matches the screen's size and starts, like the screen, as the background.
  Canvas expected{screen.width(), screen.height(), screen.background()};
  unsigned long black = palette.slot[black_slot];
  unsigned long white = palette.slot[white_slot];

  // Scenery under the layers, so that a layer which touches its clear bits shows.
  void scenery(int x, int y, int width, int height) {
    // Scenery is painted on the server and on the canvas alike, so the expectation stays in step
    // with the window.
    screen.fill(x, y, width, height, screen.scenery());
    expected.fill(x, y, width, height, screen.scenery());
  }
};

TEST_F(Layers, MarkingsOverTheBodyLeaveItBlackWhereTheyAreClear) {
  scenery(20, 10, 100, 80);
  // An origin off every multiple of 32 shows a stipple origin left at the GC's default.
  draw_layer(black, car_body, 45, 27);
  // The markings lie inside the body, as checked on the compiled bits, so where they are clear the
  // black body shows through.
  draw_layer(white, car_markings, 45, 27);
  expected.paint(car_body, 45, 27, black);
  expected.paint(car_markings, 45, 27, white);
  EXPECT_TRUE(same_pixels(screen.window(), expected));
  EXPECT_EQ(screen.x_errors(), 0);
}

TEST_F(Layers, LayersAreClippedAtTheWindowEdges) {
  const int width = screen.width(), height = screen.height();
  struct Case {
    const char *name;
    SpriteId sprite;
    int x, y;
  };
  // With car_body at y -17 only its rows 17..31 land, on window rows 0..14. At y height - 15 = 105
  // only rows 0..14 show, and at -32, height, height + 3000 and width nothing does.
  const Case cases[] = {
      {"above the top edge: lower rows only", car_body, 37, -17},
      {"wholly above the window", car_body, 37, -32},
      {"over the top-left corner", fan_outline, -13, -9},
      {"left of the left edge: right columns only", heli_right, -11, 50},
      {"over the bottom edge: upper rows only", car_body, 70, height - 15},
      {"just below the window", car_body, 70, height},
      {"far below the window", heli_left, 70, height + 3000},
      {"right of the window", heli_left, width, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    screen.clear();
    draw_layer(white, c.sprite, c.x, c.y);
    // Each case gets a fresh canvas because the screen was cleared; the fixture's expected canvas
    // is not used here.
    Canvas reference(width, height, screen.background());
    reference.paint(c.sprite, c.x, c.y, white);
    EXPECT_TRUE(same_pixels(screen.window(), reference));
    EXPECT_EQ(screen.x_errors(), 0);
  }
}

TEST_F(Layers, EraseBoxRestoresTheBackgroundInTheBoxAndNowhereElse) {
  // Scenery over the whole window makes any pixel the erase wrongly touches show as background
  // instead of orange.
  scenery(0, 0, screen.width(), screen.height());
  draw_layer(black, fan_outline, 50, 40);
  draw_layer(palette.slot[red_slot], fan_shirt, 50, 40);
  draw_layer(black, car_body, 66, 52);
  draw_layer(white, car_markings, 66, 52);
  expected.paint(fan_outline, 50, 40, black);
  expected.paint(fan_shirt, 50, 40, palette.slot[red_slot]);
  expected.paint(car_body, 66, 52, black);
  expected.paint(car_markings, 66, 52, white);

  // The program asks for Expose on its target; an erase must not cause any.
  select_target_events();
  // Cuts through the spectator's body and most of the car, leaving the head's top and the
  // car's rear; then two boxes that the window's corners clip.
  struct Box {
    int x, y;
  };
  // The first box covers x 58..89 and y 46..77. The second is clipped to x 0..11 and y 0..6, and
  // the third, at (148, 112), to x 148..159 and y 112..119.
  const Box boxes[] = {{58, 46}, {-20, -25}, {screen.width() - 12, screen.height() - 8}};
  for (const Box &box : boxes) {
    erase_box(box.x, box.y, 32, 32);
    expected.fill(box.x, box.y, 32, 32, screen.background());
  }
  EXPECT_TRUE(same_pixels(screen.window(), expected));
  EXPECT_EQ(screen.x_errors(), 0);
  XEvent event;
  // XCheckTypedEvent does not block; it takes an Expose only if one is already queued on the
  // program's display.
  EXPECT_FALSE(XCheckTypedEvent(draw_context.display, Expose, &event))
      << "erase_box generated an Expose event";
}

} // namespace
