// SPDX-License-Identifier: MIT
// The --wallpaper picture: decoded from its file, fitted to a screen, made into an X pixmap.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

// A picture in memory, opaque: each pixel 0x00RRGGBB, rows top to bottom without padding.
struct RgbPicture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// Decodes `file` with gdk-pixbuf (any format it has a loader for, turned as its EXIF
// orientation says; transparent parts over black). False with the library's reason in
// `error` when the file can't be read or decoded.
bool load_picture(const char *file, RgbPicture &picture, std::string &error);

// --wallpaper FILE for a back end, before it starts anything: true with the picture, or with
// none when `file` is nullptr; false after saying on stderr why the file can't be used.
bool read_wallpaper_option(const char *file, RgbPicture &picture);

// `picture` scaled to cover width x height with its proportions kept, centred, and what
// overflows cropped: swaybg's "fill" mode.
RgbPicture fill_picture(const RgbPicture &picture, int width, int height);

// One channel, 0..255, placed into a visual's mask (a TrueColor visual's red_mask, say).
unsigned long into_mask(unsigned value, unsigned long mask);

// A pixmap of the screen's default depth holding `picture`, for a TrueColor or DirectColor
// default visual; None on any other visual, where a pixel has no fixed colour.
Pixmap picture_pixmap(Display *display, int screen, const RgbPicture &picture);
