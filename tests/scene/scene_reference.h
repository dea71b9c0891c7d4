// SPDX-License-Identifier: MIT
// Reference renderings of the scene, painted pixel by pixel from the text pictures.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene/mover.h"
#include "support/pixels.h"
#include "support/session.h"
#include "support/xvfb.h"

namespace scene_test {

// The bitmap's name as its XBM file and its picture fixture are called.
const char *sprite_name(SpriteId sprite);

// The picture fixture of a bitmap: 32 rows of 32 characters, '#' a set bit.
std::vector<std::string> sprite_picture(SpriteId sprite);

// What a window should hold: a pixel array painted the way the server would paint it,
// clipped at the edges, so a case can state its expectation as drawing calls.
class Canvas {
public:
  Canvas(int width, int height, unsigned long background);

  // The set pixels of a picture in pixel, its top-left corner at (x, y).
  void paint(const std::vector<std::string> &picture, int x, int y, unsigned long pixel);
  void paint(SpriteId sprite, int x, int y, unsigned long pixel) {
    paint(sprite_picture(sprite), x, y, pixel);
  }
  void fill(int x, int y, int width, int height, unsigned long pixel);

  int width() const { return width_; }
  int height() const { return height_; }
  unsigned long at(int x, int y) const { return pixels_[y * width_ + x]; }

private:
  int width_, height_;
  std::vector<unsigned long> pixels_;
};

// Success when the image read from the window is the canvas pixel for pixel; otherwise says
// how many pixels differ and where the first few are.
::testing::AssertionResult same_pixels(const xtest::Image &image, const Canvas &expected);

// A private server whose root (the program's target) has a known background, with the
// program's start-up run on it and a connection of the test's own beside it.
class SceneScreen {
public:
  SceneScreen(int width, int height);
  ~SceneScreen();
  SceneScreen(const SceneScreen &) = delete;
  SceneScreen &operator=(const SceneScreen &) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  Display *viewer() const { return viewer_.get(); }
  unsigned long background() const { return background_; }
  // A colour none of the palette slots has, for scenery the program must leave alone.
  unsigned long scenery() const { return scenery_; }

  // Back to the background everywhere.
  void clear();
  // A solid rectangle painted by the test itself, with a GC of its own.
  void fill(int x, int y, int width, int height, unsigned long pixel);
  // Waits until the server has done all the program's drawing.
  void sync() const { session_.sync(); }
  // Waits for the program's drawing, then reads the whole window.
  xtest::Image window();
  // X errors reported on any connection since the screen was made (Xlib's handler is
  // process-wide; the default one would end the test instead).
  int x_errors() const;

private:
  int width_, height_;
  xtest::Xvfb server_;
  xtest::Connection viewer_;
  unsigned long background_, scenery_;
  xtest::ProgramSession session_;
  XErrorHandler previous_handler_;
};

} // namespace scene_test
