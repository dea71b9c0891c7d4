// SPDX-License-Identifier: MIT
// Reading pixels back from the server and counting or comparing them.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace xtest {

// A rectangle of pixel values read with XGetImage (ZPixmap, all planes).
struct Image {
  int x = 0, y = 0, width = 0, height = 0; // where it was read, in the drawable
  std::vector<unsigned long> pixels;       // row-major

  // Pixel at drawable coordinates (px, py), which must lie inside the image.
  unsigned long at(int px, int py) const { return pixels[(py - y) * width + (px - x)]; }
  int count(unsigned long pixel) const;
  int count_other_than(unsigned long pixel) const;
};

// Reads the part of (x, y, width, height) that lies inside the drawable (possibly nothing).
Image read_image(Display *display, Drawable drawable, int x, int y, int width, int height);
// The whole drawable.
Image read_image(Display *display, Drawable drawable);

// The pixel the server gives a colour name in the default colormap; throws if it can't.
unsigned long named_pixel(Display *display, const std::string &name);

// The background a target window has once the program has started, for a build whose
// background setting is `setting`: the window's own for "none", else the colour the server
// gives that name, or the screen's white when it has none by that name.
unsigned long background_with(Display *display, const char *setting, unsigned long own);

// Takes every free cell of the default colormap as a private read-write cell, so that no
// client can share it, and returns how many it took; they stay taken while the connection is
// open. Cells the server filled read-only at start-up (black, white, and on Xvfb's
// PseudoColor screen a colour cube) stay shareable.
int fill_default_colormap(Display *display);

// Gives a window a background pixel, clears it to that and waits for the server.
void set_background(Display *display, Window window, unsigned long pixel);

// A depth-1 32 x 32 picture as text rows ('#' set, '.' clear), from a file of 32 lines.
std::vector<std::string> read_picture(const std::string &path);

// Rows of a 32 x 32 XBM bit array, in the same text form.
std::vector<std::string> picture_of_bits(const unsigned char *bits);

} // namespace xtest
