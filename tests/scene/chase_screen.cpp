// SPDX-License-Identifier: MIT
// The in-process screen of the chase tests: a scene screen and the colours of the model.
#include "chase_screen.h"

#include "display/draw_context.h"

namespace chase_test {

ChaseScreen::ChaseScreen(int width, int height)
    : width(width), height(height), screen(width, height), marker(screen.scenery()),
      uniform_fill(screen.background()) {
  const char *names[palette_slot_count] = {settings.red,  settings.white, settings.green,
                                           settings.blue, settings.black, settings.yellow};
  for (int slot = 0; slot < palette_slot_count; ++slot)
    colours.slot[slot] = xtest::named_pixel(screen.viewer(), names[slot]);
  colours.background = screen.background();
}

ChaseScreen::~ChaseScreen() {
  EXPECT_EQ(screen.x_errors(), 0) << "X errors on the way";
}

xtest::Image ChaseScreen::read_box(int32_t x, int32_t y) {
  screen.sync();
  return xtest::read_image(screen.viewer(), DefaultRootWindow(screen.viewer()), x, y, 32, 32);
}

void ChaseScreen::fill(unsigned long pixel) {
  screen.sync(); // the program's drawing lands before the cover
  screen.fill(0, 0, width, height, pixel);
  uniform_fill = pixel;
}

std::string screen_name(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

} // namespace chase_test
