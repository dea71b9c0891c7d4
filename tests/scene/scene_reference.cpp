// SPDX-License-Identifier: MIT
// Reference renderings of the scene: pictures, canvas painting and comparison.
#include "scene_reference.h"

#include <algorithm>
#include <sstream>

namespace scene_test {

const char *sprite_name(SpriteId sprite) {
  // The names are listed in SpriteId order, so a sprite's enum value indexes its own name
  // directly.
  static const char *const names[sprite_count] = {"runaway_body", "runaway_detail", "car_body",
                                                  "car_markings", "car_light",      "heli_right",
                                                  "heli_left",    "fan_outline",    "fan_shirt"};
  return names[sprite];
}

std::vector<std::string> sprite_picture(SpriteId sprite) {
  // The picture fixture is read from the source tree, under the sprite's name with a .txt suffix.
  return xtest::read_picture(std::string(XPURSUIT_SOURCE_DIR) + "/tests/scene/pictures/" +
                             sprite_name(sprite) + ".txt");
}

Canvas::Canvas(int width, int height, unsigned long background)
    : width_(width), height_(height),
      pixels_(static_cast<size_t>(width) * static_cast<size_t>(height), background) {}

// Only '#' cells are set, and '.' leaves the pixel beneath untouched, so layers painted in turn
// overlap the way the server's stippled fills do. Cells that fall off the canvas are skipped, so a
// picture at x -11 paints only its columns 11 to 31.
void Canvas::paint(const std::vector<std::string> &picture, int x, int y, unsigned long pixel) {
  for (int row = 0; row < static_cast<int>(picture.size()); ++row)
    for (int column = 0; column < static_cast<int>(picture[row].size()); ++column) {
      int px = x + column, py = y + row;
      if (picture[row][column] == '#' && px >= 0 && py >= 0 && px < width_ && py < height_)
        pixels_[py * width_ + px] = pixel;
    }
}

// The rectangle is clamped to the canvas. For example, fill(-20, -25, 32, 32) covers x 0..11 and y
// 0..6, and a rectangle wholly outside leaves the loops empty.
void Canvas::fill(int x, int y, int width, int height, unsigned long pixel) {
  for (int py = std::max(y, 0); py < std::min(y + height, height_); ++py)
    for (int px = std::max(x, 0); px < std::min(x + width, width_); ++px)
      pixels_[py * width_ + px] = pixel;
}

::testing::AssertionResult same_pixels(const xtest::Image &image, const Canvas &expected) {
  // Only a whole-window image read from the origin can line up with the canvas, so a size or
  // origin mismatch is reported before any pixel is compared.
  if (image.x != 0 || image.y != 0 || image.width != expected.width() ||
      image.height != expected.height())
    return ::testing::AssertionFailure()
           << "the image is " << image.width << "x" << image.height << " at (" << image.x << ","
           << image.y << "), the canvas " << expected.width() << "x" << expected.height();
  int differing = 0;
  std::ostringstream first;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (image.at(x, y) != expected.at(x, y) && ++differing <= 8)
        first << " (" << x << "," << y << ") is 0x" << std::hex << image.at(x, y) << " not 0x"
              << expected.at(x, y) << std::dec << ";";
  if (differing == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differing << " pixels differ:" << first.str();
}

namespace {
// Process-wide, because the handler it serves is process-wide. The constructor resets it to zero.
int x_error_count = 0;

int count_x_error(Display *, XErrorEvent *) {
  ++x_error_count;
  return 0;
}
} // namespace

// grey50 and orange: neither is the default root background nor any palette colour.
SceneScreen::SceneScreen(int width, int height)
    : width_(width), height_(height), server_(width, height), viewer_(server_),
      background_(xtest::named_pixel(viewer_, "grey50")),
      scenery_(xtest::named_pixel(viewer_, "orange")), session_(server_.display_name()),
      previous_handler_(XSetErrorHandler(count_x_error)) {
  // Errors left over from an earlier screen would otherwise count against this one; the handler
  // was installed just before, in the initialiser list.
  x_error_count = 0;
  // clear() later repaints the root with this same background.
  xtest::set_background(viewer_, viewer_.root(), background_);
}

SceneScreen::~SceneScreen() {
  XSetErrorHandler(previous_handler_);
}

void SceneScreen::clear() {
  // XSync waits until the server has actually cleared the root before the test goes on.
  XClearWindow(viewer_, viewer_.root());
  XSync(viewer_, False);
}

void SceneScreen::fill(int x, int y, int width, int height, unsigned long pixel) {
  // A GC of the test's own, freed again afterwards, so the program's drawing state is never
  // touched.
  GC gc = XCreateGC(viewer_, viewer_.root(), 0, nullptr);
  XSetForeground(viewer_, gc, pixel);
  XFillRectangle(viewer_, viewer_.root(), gc, x, y, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XFreeGC(viewer_, gc);
  XSync(viewer_, False);
}

xtest::Image SceneScreen::window() {
  // The program's requests must reach the server before the read, or the image could miss its
  // latest drawing.
  session_.sync();
  return xtest::read_image(viewer_, viewer_.root());
}

int SceneScreen::x_errors() const {
  // Both connections are synced so that any error from the program's requests and from the test's
  // own has reached the counting handler.
  session_.sync();
  XSync(viewer_, False);
  return x_error_count;
}

} // namespace scene_test
