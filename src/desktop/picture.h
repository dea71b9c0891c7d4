// SPDX-License-Identifier: MIT
// The --wallpaper picture: checked before anything starts, decoded at the size each screen
// shows it at and filled to it, made into an X pixmap.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace desktop {

// A picture in memory, opaque: each pixel 0x00RRGGBB, rows top to bottom without padding.
struct RgbPicture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// The --wallpaper picture as a back end keeps it: the file and its size, nothing decoded.
// Every screen gets it decoded anew at its own size (fill_picture), so that what the host
// holds of a picture is never more than what it shows, whatever the file's dimensions.
struct Wallpaper {
  std::string file;          // "" without --wallpaper
  int width = 0, height = 0; // as the file stores it, before its EXIF orientation
};

// The most pixels a decoder may hold at once for a picture it can't decode at a smaller
// size (anything but a PNG without interlacing, a JPEG or an SVG): 200 MB at 4 bytes a pixel.
constexpr long long max_decoded_pixels = 50'000'000;
// The most pixels of a PNG decoded row by row: each costs time however little memory, and
// a small file can hold billions of them.
constexpr long long max_streamed_pixels = 1LL << 30;

// Checks `file` for --wallpaper without keeping it: it is a picture gdk-pixbuf reads (a PNG
// without interlacing is read with libpng, row by row), whole (a PNG's chunks, the others
// decoded at a small size) and within the bounds above. False with the reason in `error`.
bool open_wallpaper(const char *file, Wallpaper &wallpaper, std::string &error);

// --wallpaper FILE for a back end, before it starts anything: true with the wallpaper, or
// with none when `file` is nullptr; false after saying on stderr why the file can't be used.
bool read_wallpaper_option(const char *file, Wallpaper &wallpaper);

// The wallpaper decoded at about the size that covers width x height (libpng's rows
// averaged in blocks, libjpeg's reduced decoding, gdk-pixbuf's loader told the size),
// turned as its EXIF orientation says, transparent parts over black, then scaled to cover
// width x height with its proportions kept, centred, and what overflows cropped: swaybg's
// "fill" mode. False with the reason in `error` when the file can no longer be decoded.
// Costs a decoding of the file: a back end asks once for each picture it puts on a screen
// and keeps only the pixmap it makes of it.
bool fill_picture(const Wallpaper &wallpaper, int width, int height, RgbPicture &filled,
                  std::string &error);
// The same, empty after saying on stderr why (the back end then shows its colour).
RgbPicture fill_picture(const Wallpaper &wallpaper, int width, int height);

// The wallpaper decoded at about the size that covers cover_width x cover_height (at most
// twice it each way), never larger than its own, turned as its EXIF orientation says and
// transparent parts over black, for a back end that places it itself. False with the reason
// in `error` when the file can no longer be decoded.
bool decode_picture(const Wallpaper &wallpaper, int cover_width, int cover_height,
                    RgbPicture &picture, std::string &error);

// One channel, 0..255, placed into a visual's mask (a TrueColor visual's red_mask, say).
unsigned long into_mask(unsigned value, unsigned long mask);

// Draws `picture` into `drawable` (of the screen's default depth) with its top left at x, y,
// a band of rows at a time, for a TrueColor or DirectColor default visual; false on any
// other visual, where a pixel has no fixed colour. A back end that shows a picture on each
// of several parts of a screen draws each into the screen's pixmap at its place, and holds
// no picture of the whole screen.
bool draw_picture(Display *display, int screen, Drawable drawable, int x, int y,
                  const RgbPicture &picture);

// A pixmap of the screen's default depth holding `picture`; None on a visual draw_picture
// refuses.
Pixmap picture_pixmap(Display *display, int screen, const RgbPicture &picture);

} // namespace desktop
