// SPDX-License-Identifier: MIT
// The build's background colour, allocated on a display.
#include "desktop/background.h"

#include "host_settings.h"

namespace desktop {

unsigned long background_pixel(Display *display, int screen, Colormap colormap) {
  XColor colour;
  if (XParseColor(display, colormap, XPURSUIT_DESKTOP_BACKGROUND, &colour) != 0 &&
      XAllocColor(display, colormap, &colour) != 0) {
    return colour.pixel;
  }
  return WhitePixel(display, screen);
}

} // namespace desktop
