// SPDX-License-Identifier: MIT
// GNOME's background composed as GNOME Shell (mutter's MetaBackground) draws it: per monitor
// a colour or a two-colour gradient, and over it the picture in the area its placement gives.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "desktop/gnome/gnome.h"

namespace desktop::gnome {

bool parse_colour(const std::string &text, uint32_t &rgb) {
  if (text.size() < 4 || text[0] != '#') {
    return false;
  }
  const std::string digits = text.substr(1);
  if (digits.size() % 3 != 0 || digits.size() > 12 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  const size_t n = digits.size() / 3; // hex digits per channel
  const unsigned long top = (1ul << (4 * n)) - 1;
  rgb = 0;
  for (size_t channel = 0; channel < 3; ++channel) {
    unsigned long value = strtoul(digits.substr(channel * n, n).c_str(), nullptr, 16);
    rgb = rgb << 8 | uint32_t((value * 255 + top / 2) / top);
  }
  return true;
}

bool parse_placement(const std::string &name, Placement &placement) {
  static const char *const names[] = {"none",      "wallpaper", "centered", "scaled",
                                      "stretched", "zoom",      "spanned"};
  for (size_t i = 0; i < std::size(names); ++i) {
    if (name == names[i]) {
      placement = Placement(i);
      return true;
    }
  }
  return false;
}

bool parse_shading(const std::string &name, Shading &shading) {
  if (name == "solid") {
    shading = Shading::solid;
  } else if (name == "horizontal") {
    shading = Shading::horizontal;
  } else if (name == "vertical") {
    shading = Shading::vertical;
  } else {
    return false;
  }
  return true;
}

namespace {

uint32_t mix(uint32_t a, uint32_t b, double t) {
  uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    double value = double((a >> shift) & 0xff) * (1 - t) + double((b >> shift) & 0xff) * t;
    out |= uint32_t(std::lround(value)) << shift;
  }
  return out;
}

// mutter stretches a texture of the two colours (two texels) over the monitor with a linear
// filter: the colours are pure at a quarter and three quarters of the way, blended between.
double gradient_at(int position, int length) {
  double t = (position + 0.5) / length * 2 - 0.5;
  return std::clamp(t, 0.0, 1.0);
}

void shade(RgbPicture &out, const Background &background, const Rect &monitor) {
  for (int y = monitor.y; y < monitor.y + monitor.height; ++y) {
    uint32_t *row = &out.pixels[size_t(y) * size_t(out.width)];
    for (int x = monitor.x; x < monitor.x + monitor.width; ++x) {
      switch (background.shading) {
      case Shading::solid:
        row[x] = background.primary;
        break;
      case Shading::horizontal:
        row[x] = mix(background.primary, background.secondary,
                     gradient_at(x - monitor.x, monitor.width));
        break;
      case Shading::vertical:
        row[x] = mix(background.primary, background.secondary,
                     gradient_at(y - monitor.y, monitor.height));
        break;
      }
    }
  }
}

// Where the picture lies on the screen for `monitor`, as mutter's get_texture_area works it
// out in whole pixels; tiled and spanned are laid out on the whole screen.
Rect picture_area(Placement placement, const RgbPicture &picture, const Rect &monitor,
                  int screen_width, int screen_height) {
  const int w = picture.width, h = picture.height;
  switch (placement) {
  case Placement::none:
    return {};
  case Placement::wallpaper:
    // One tile centred on the whole screen, repeated from there.
    return {(screen_width - w) / 2, (screen_height - h) / 2, w, h};
  case Placement::centered:
    return {monitor.x + monitor.width / 2 - w / 2, monitor.y + monitor.height / 2 - h / 2, w, h};
  case Placement::scaled:
  case Placement::zoom: {
    // scaled fits the picture inside the monitor, zoom covers the monitor with it.
    double x_scale = double(monitor.width) / w, y_scale = double(monitor.height) / h;
    bool fit_width = placement == Placement::scaled ? x_scale < y_scale : x_scale > y_scale;
    if (fit_width) {
      int height = int(h * x_scale);
      return {monitor.x, monitor.y + monitor.height / 2 - height / 2, monitor.width, height};
    }
    int width = int(w * y_scale);
    return {monitor.x + monitor.width / 2 - width / 2, monitor.y, width, monitor.height};
  }
  case Placement::stretched:
    return monitor;
  case Placement::spanned:
    return {0, 0, screen_width, screen_height};
  }
  return {};
}

uint32_t texel(const RgbPicture &picture, int x, int y, bool repeat) {
  if (repeat) {
    x = ((x % picture.width) + picture.width) % picture.width;
    y = ((y % picture.height) + picture.height) % picture.height;
  } else {
    x = std::clamp(x, 0, picture.width - 1);
    y = std::clamp(y, 0, picture.height - 1);
  }
  return picture.pixels[size_t(y) * size_t(picture.width) + size_t(x)];
}

// The picture stretched over `area`, drawn where it meets `clip`: bilinear between texel
// centres, as a GL texture with a linear filter; tiled, it repeats at its own size.
void place(RgbPicture &out, const RgbPicture &picture, const Rect &area, const Rect &clip,
           bool repeat) {
  const Rect drawn = repeat ? clip : intersect(area, clip);
  const double sx = double(picture.width) / area.width, sy = double(picture.height) / area.height;
  for (int y = drawn.y; y < drawn.y + drawn.height; ++y) {
    double v = (y - area.y + 0.5) * sy - 0.5;
    int y0 = int(std::floor(v));
    double fy = v - y0;
    uint32_t *row = &out.pixels[size_t(y) * size_t(out.width)];
    for (int x = drawn.x; x < drawn.x + drawn.width; ++x) {
      if (repeat && sx == 1 && sy == 1) {
        row[x] = texel(picture, x - area.x, y - area.y, true);
        continue;
      }
      double u = (x - area.x + 0.5) * sx - 0.5;
      int x0 = int(std::floor(u));
      double fx = u - x0;
      uint32_t top = mix(texel(picture, x0, y0, repeat), texel(picture, x0 + 1, y0, repeat), fx);
      uint32_t bottom =
          mix(texel(picture, x0, y0 + 1, repeat), texel(picture, x0 + 1, y0 + 1, repeat), fx);
      row[x] = mix(top, bottom, fy);
    }
  }
}

} // namespace

RgbPicture compose_background(const Background &background, const RgbPicture &picture, int width,
                              int height, const std::vector<Rect> &monitors) {
  RgbPicture out;
  out.width = std::max(width, 0);
  out.height = std::max(height, 0);
  // Between monitors of different sizes lie parts of the screen no monitor shows: the colour.
  out.pixels.assign(size_t(out.width) * size_t(out.height), background.primary);
  const Rect screen = {0, 0, out.width, out.height};
  std::vector<Rect> shown;
  for (const Rect &monitor : monitors) {
    if (!intersect(monitor, screen).empty()) {
      shown.push_back(intersect(monitor, screen));
    }
  }
  if (shown.empty()) {
    shown.push_back(screen);
  }
  const bool has_picture = !picture.pixels.empty() && picture.width > 0 && picture.height > 0;
  for (const Rect &monitor : shown) {
    shade(out, background, monitor);
    if (!has_picture || background.placement == Placement::none) {
      continue;
    }
    Rect area = picture_area(background.placement, picture, monitor, out.width, out.height);
    if (!area.empty()) {
      place(out, picture, area, monitor, background.placement == Placement::wallpaper);
    }
  }
  return out;
}

} // namespace desktop::gnome
