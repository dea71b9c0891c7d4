// SPDX-License-Identifier: MIT
// The --wallpaper picture: decoded from its file, fitted to a screen, made into an X pixmap.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

// A picture in memory, opaque: each pixel 0x00RRGGBB, rows top to bottom without padding.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// Decodes `file` with gdk-pixbuf (any format it has a loader for, turned as its EXIF
// orientation says; transparent parts over black). False with the library's reason in
// `error` when the file can't be read or decoded.
bool load_picture(const char *file, Picture &picture, std::string &error);

// `picture` scaled to cover width x height with its proportions kept, centred, and what
// overflows cropped: swaybg's "fill" mode.
Picture fill_picture(const Picture &picture, int width, int height);

// A pixmap of the screen's default depth holding `picture`, for a TrueColor or DirectColor
// default visual; None on any other visual, where a pixel has no fixed colour.
Pixmap picture_pixmap(Display *display, int screen, const Picture &picture);
