// SPDX-License-Identifier: MIT
// GNOME's own wallpaper for the X back end: org.gnome.desktop.background read through
// GSettings and followed while the host runs, GNOME's background slideshows, and the picture
// placed and shaded over each monitor as GNOME Shell draws it.
//
// GNOME publishes no root pixmap (_XROOTPMAP_ID): what it draws under the windows is known
// only from its settings, so the host draws the same from them under the scene. A change of
// any key reaches the host's poll loop through one descriptor (settings_fd): the settings
// live on a GLib main context of their own, whose descriptors sit in an epoll set beside a
// timer for the slideshow's next picture.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "desktop/geometry.h"
#include "desktop/picture.h"

namespace desktop::gnome {

// ---- What the settings ask for ----------------------------------------------------

// picture-options, in the order of the schema's enum.
enum class Placement { none, wallpaper, centered, scaled, stretched, zoom, spanned };
// color-shading-type.
enum class Shading { solid, horizontal, vertical };

struct Background {
  std::string picture; // the picture's file, "" for none
  Placement placement = Placement::zoom;
  uint32_t primary = 0x023c88; // 0x00RRGGBB
  uint32_t secondary = 0x5789ca;
  Shading shading = Shading::solid;
};

// "#rgb", "#rrggbb" or "#rrrrggggbbbb" as 0x00RRGGBB; false for anything else.
bool parse_colour(const std::string &text, uint32_t &rgb);
// picture-options' and color-shading-type's names; false for an unknown one.
bool parse_placement(const std::string &name, Placement &placement);
bool parse_shading(const std::string &name, Shading &shading);

// ---- Slideshows (slideshow.cpp) ---------------------------------------------------

// A GNOME background XML's picture at `now` for a screen of width x height: the one that
// shows (a transition shows the picture it starts from), of the sizes given the one that
// covers the screen with the fewest pixels, else the largest. `until` is when it changes
// (0 for never). False with the reason in `error` when the file can't be read or holds no
// picture.
bool slideshow_picture(const std::string &file, time_t now, int width, int height,
                       std::string &picture, time_t &until, std::string &error);

// ---- The picture (compose.cpp) ------------------------------------------------------

// What GNOME Shell draws on a screen of width x height: on each monitor its colour or
// gradient and the picture placed there (`picture` empty: the colour alone); spanned and
// wallpaper (tiled) place it on the whole screen.
RgbPicture compose_background(const Background &background, const RgbPicture &picture, int width,
                              int height, const std::vector<Rect> &monitors);

// ---- The live settings (settings.cpp) -----------------------------------------------

struct Settings;
struct SettingsDeleter {
  void operator()(Settings *settings) const;
};
using SettingsOwner = std::unique_ptr<Settings, SettingsDeleter>;

// GNOME's background settings where this is a GNOME session (XDG_CURRENT_DESKTOP names
// GNOME) and the schema is installed; nullptr elsewhere.
SettingsOwner open_settings();
// Readable when a key may have changed or the slideshow moves on: to poll beside others.
int settings_fd(const Settings &settings);
// Handles what made settings_fd readable; whether the background is to be drawn again.
bool settings_changed(Settings &settings);
// The settings now, the slideshow (if picture-uri names one) resolved for width x height.
Background read_background(Settings &settings, int width, int height);

// GNOME's background for the screen as a pixmap of its depth: the settings read, the
// picture decoded and composed for the monitors RandR reports. None where the visual has
// no fixed colours.
Pixmap background_pixmap(Settings &settings, Display *display, int screen, int width, int height);

} // namespace desktop::gnome
