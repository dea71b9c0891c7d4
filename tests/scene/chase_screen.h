// A private screen with the program started on it in-process, and a model to hold it to.
#pragma once

#include <optional>
#include <string>

#include "chase_model.h"
#include "support/pixels.h"
#include "support/session.h"
#include "support/xvfb.h"

namespace chase_test {

// An Xvfb of the given size whose root has a background unlike every scene colour, with the
// program's display, sprites and palette set up on it.
class ChaseScreen {
public:
  ChaseScreen(int width, int height);

  // A model of this screen, its stage starting as the window is now (uniform_fill).
  ChaseModel model(unsigned seed) const { return {width, height, colours, seed, uniform_fill}; }

  // Waits for the program's drawing, then reads the whole target.
  xtest::Image read() const;
  // Covers the whole target with one pixel, as a desktop picture would before a frame.
  void fill(unsigned long pixel);
  // Back to plain background, as at the start.
  void clear() { fill(colours.background); }

  int width, height;
  xtest::Xvfb server;
  xtest::Connection connection;
  Colours colours;
  unsigned long marker; // a colour no actor paints
  unsigned long uniform_fill;

private:
  std::optional<xtest::ProgramSession> session_;
};

// "WxH", for assertion messages.
std::string screen_name(int width, int height);

} // namespace chase_test
