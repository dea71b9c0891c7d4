// SPDX-License-Identifier: MIT
// A private screen with the program started on it in-process, and a model to hold it to.
#pragma once

#include <string>

#include "chase_model.h"
#include "scene_reference.h"
#include "support/pixels.h"

namespace chase_test {

// The chase cases state positions, frames, lanes and colours by hand for the defaults: they
// run on a build of them (xpursuit_chase).
static_assert(settings.speed == 2 && settings.pursuer_count == 6 && settings.frame_delay_us == 0,
              "the chase cases run on the default speed and six pursuers, without the sleep");

// A scene screen (root background grey50, unlike every scene colour; the program's display,
// sprites and palette set up on it) with the palette colours a model paints in.
class ChaseScreen {
public:
  ChaseScreen(int width, int height);
  // Any X error on the way fails the case that caused it.
  ~ChaseScreen();

  // A model of this screen, its stage starting as the window is now (uniform_fill).
  ChaseModel model(unsigned seed) const { return {width, height, colours, seed, uniform_fill}; }

  // Waits for the program's drawing, then reads the whole target.
  xtest::Image read() { return screen.window(); }
  // Reads one actor's 32 x 32 box.
  xtest::Image read_box(int32_t x, int32_t y);
  // Covers the whole target with one pixel, as a desktop picture would before a frame.
  void fill(unsigned long pixel);
  // Back to plain background, as at the start.
  void clear() { fill(colours.background); }

  int width, height;
  scene_test::SceneScreen screen;
  Colours colours;
  unsigned long marker; // a colour no actor paints
  unsigned long uniform_fill;
};

// "WxH", for assertion messages.
std::string screen_name(int width, int height);

} // namespace chase_test
