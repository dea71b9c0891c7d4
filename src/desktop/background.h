// SPDX-License-Identifier: MIT
// The colour a host shows where there is no wallpaper: the build's, on any X display.
#pragma once

#include <X11/Xlib.h>

namespace desktop {

// The build-time background colour (XPURSUIT_DESKTOP_BACKGROUND) as a pixel of `colormap`,
// white when it can't be parsed or allocated there (not black: the cars are black).
unsigned long background_pixel(Display *display, int screen, Colormap colormap);

} // namespace desktop
