// SPDX-License-Identifier: MIT
// Pixel read-back and picture helpers.
#include "support/pixels.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace xtest {

int Image::count(unsigned long pixel) const {
  return static_cast<int>(std::count(pixels.begin(), pixels.end(), pixel));
}

int Image::count_other_than(unsigned long pixel) const {
  return static_cast<int>(pixels.size()) - count(pixel);
}

// Clips the asked rectangle to the drawable's size. For example, x = -5 and width 10 on a 100-wide
// drawable give x0 = 0 and x1 = 5, so 5 columns are read from 0. A rectangle wholly outside gives
// an empty image that still carries the clipped origin.
Image read_image(Display *display, Drawable drawable, int x, int y, int width, int height) {
  Window root;
  int dx, dy;
  unsigned int dw, dh, border, depth;
  XGetGeometry(display, drawable, &root, &dx, &dy, &dw, &dh, &border, &depth);
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(x + width, static_cast<int>(dw));
  int y1 = std::min(y + height, static_cast<int>(dh));
  Image image;
  image.x = x0;
  image.y = y0;
  if (x1 <= x0 || y1 <= y0)
    return image;
  image.width = x1 - x0;
  image.height = y1 - y0;
  // A null image throws rather than returning an empty Image, so an empty result always means the
  // rectangle missed the drawable.
  XImage *ximage = XGetImage(display, drawable, x0, y0, static_cast<unsigned>(image.width),
                             static_cast<unsigned>(image.height), AllPlanes, ZPixmap);
  if (ximage == nullptr)
    throw std::runtime_error("XGetImage failed");
  image.pixels.reserve(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  // Pixels are stored row by row, which is the layout that Image::at indexes as (py - y) * width +
  // (px - x).
  for (int row = 0; row < image.height; ++row)
    for (int column = 0; column < image.width; ++column)
      image.pixels.push_back(XGetPixel(ximage, column, row));
  XDestroyImage(ximage);
  return image;
}

Image read_image(Display *display, Drawable drawable) {
  Window root;
  int dx, dy;
  unsigned int dw, dh, border, depth;
  XGetGeometry(display, drawable, &root, &dx, &dy, &dw, &dh, &border, &depth);
  // The size comes from a second XGetGeometry, so the clipping in the other overload cuts nothing
  // here.
  return read_image(display, drawable, 0, 0, static_cast<int>(dw), static_cast<int>(dh));
}

unsigned long named_pixel(Display *display, const std::string &name) {
  XColor screen_def, exact_def;
  Colormap colormap = DefaultColormap(display, DefaultScreen(display));
  if (!XAllocNamedColor(display, colormap, name.c_str(), &screen_def, &exact_def))
    throw std::runtime_error("cannot allocate " + name);
  return screen_def.pixel;
}

unsigned long background_with(Display *display, const char *setting, unsigned long own) {
  // "none" keeps the window's own background. Any other setting is looked up as a colour name, and
  // the screen's white stands in when the server does not know the name.
  if (std::string(setting) == "none")
    return own;
  XColor screen_def, exact_def;
  Colormap colormap = DefaultColormap(display, DefaultScreen(display));
  if (XAllocNamedColor(display, colormap, setting, &screen_def, &exact_def))
    return screen_def.pixel;
  return WhitePixel(display, DefaultScreen(display));
}

int fill_default_colormap(Display *display) {
  Colormap colormap = DefaultColormap(display, DefaultScreen(display));
  int taken = 0;
  unsigned long pixel;
  // Allocates one private cell per call until the server refuses, so the count is the number of
  // cells that were free.
  while (XAllocColorCells(display, colormap, False, nullptr, 0, &pixel, 1))
    ++taken;
  return taken;
}

void set_background(Display *display, Window window, unsigned long pixel) {
  XSetWindowBackground(display, window, pixel);
  XClearWindow(display, window);
  // XSync makes the server finish the clear before a caller reads the pixels back.
  XSync(display, False);
}

std::vector<std::string> read_picture(const std::string &path) {
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  std::vector<std::string> rows;
  // Every line becomes a row as it stands. Nothing here checks for 32 lines or 32 characters.
  for (std::string line; std::getline(in, line);)
    rows.push_back(line);
  return rows;
}

std::vector<std::string> picture_of_bits(const unsigned char *bits) {
  std::vector<std::string> rows;
  // Each row is 4 bytes, and each byte is read least significant bit first. For example, bits[0] =
  // 0x01 sets only column 0 of row 0, and bits[1] = 0x80 sets column 15.
  for (int row = 0; row < 32; ++row) {
    std::string text;
    for (int column = 0; column < 32; ++column)
      text += (bits[row * 4 + column / 8] >> (column % 8)) & 1 ? '#' : '.';
    rows.push_back(text);
  }
  return rows;
}

} // namespace xtest
