// SPDX-License-Identifier: MIT
// The --wallpaper picture: gdk-pixbuf's decoding and scaling, and the pixmap put together
// from the visual's channel masks.
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "desktop/picture.h"

namespace {

// The picture's pixels as the 24-bit RGB pixbuf gdk-pixbuf scales from; it borrows them.
GdkPixbuf *borrowed_pixbuf(std::vector<uint8_t> &rgb, int width, int height) {
  return gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                  width * 3, nullptr, nullptr);
}

std::vector<uint8_t> rgb_of(const RgbPicture &picture) {
  std::vector<uint8_t> rgb(picture.pixels.size() * 3);
  for (size_t i = 0; i < picture.pixels.size(); ++i) {
    rgb[3 * i] = uint8_t(picture.pixels[i] >> 16);
    rgb[3 * i + 1] = uint8_t(picture.pixels[i] >> 8);
    rgb[3 * i + 2] = uint8_t(picture.pixels[i]);
  }
  return rgb;
}

// Copies a pixbuf of 8-bit RGB or RGBA into `picture`; alpha darkens towards black, as
// the picture would look over a black screen.
void copy_pixbuf(GdkPixbuf *pixbuf, RgbPicture &picture) {
  picture.width = gdk_pixbuf_get_width(pixbuf);
  picture.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar *data = gdk_pixbuf_read_pixels(pixbuf);
  picture.pixels.resize(size_t(picture.width) * size_t(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    const guchar *row = data + size_t(y) * size_t(stride);
    for (int x = 0; x < picture.width; ++x) {
      const guchar *p = row + size_t(x) * size_t(channels);
      unsigned a = alpha ? p[3] : 255;
      uint32_t r = p[0] * a / 255, g = p[1] * a / 255, b = p[2] * a / 255;
      picture.pixels[size_t(y) * size_t(picture.width) + size_t(x)] = r << 16 | g << 8 | b;
    }
  }
}

} // namespace

bool load_picture(const char *file, RgbPicture &picture, std::string &error) {
  GError *failure = nullptr;
  GdkPixbuf *loaded = gdk_pixbuf_new_from_file(file, &failure);
  if (loaded == nullptr) {
    error = failure != nullptr ? failure->message : "unknown error";
    g_clear_error(&failure);
    return false;
  }
  GdkPixbuf *turned = gdk_pixbuf_apply_embedded_orientation(loaded);
  g_object_unref(loaded);
  if (turned == nullptr || gdk_pixbuf_get_bits_per_sample(turned) != 8 ||
      gdk_pixbuf_get_n_channels(turned) < 3) {
    error = "not an 8-bit RGB picture";
    if (turned != nullptr) {
      g_object_unref(turned);
    }
    return false;
  }
  copy_pixbuf(turned, picture);
  g_object_unref(turned);
  return true;
}

RgbPicture fill_picture(const RgbPicture &picture, int width, int height) {
  RgbPicture filled;
  if (picture.width <= 0 || picture.height <= 0 || width <= 0 || height <= 0) {
    return filled;
  }
  std::vector<uint8_t> rgb = rgb_of(picture);
  GdkPixbuf *source = borrowed_pixbuf(rgb, picture.width, picture.height);
  GdkPixbuf *dest = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  // The larger of the two ratios covers the screen; the offsets centre the picture, the
  // part outside width x height being cut away.
  double scale = std::max(double(width) / picture.width, double(height) / picture.height);
  double offset_x = (width - picture.width * scale) / 2,
         offset_y = (height - picture.height * scale) / 2;
  gdk_pixbuf_scale(source, dest, 0, 0, width, height, offset_x, offset_y, scale, scale,
                   GDK_INTERP_BILINEAR);
  copy_pixbuf(dest, filled);
  g_object_unref(dest);
  g_object_unref(source);
  return filled;
}

Pixmap picture_pixmap(Display *display, int screen, const RgbPicture &picture) {
  Visual *visual = DefaultVisual(display, screen);
  if ((visual->c_class != TrueColor && visual->c_class != DirectColor) || picture.width <= 0 ||
      picture.height <= 0) {
    return None;
  }
  const unsigned depth = unsigned(DefaultDepth(display, screen));
  XImage *image = XCreateImage(display, visual, depth, ZPixmap, 0, nullptr, unsigned(picture.width),
                               unsigned(picture.height), 32, 0);
  if (image == nullptr) {
    return None;
  }
  image->data = static_cast<char *>(malloc(size_t(image->bytes_per_line) * size_t(picture.height)));
  if (image->data == nullptr) {
    XDestroyImage(image);
    return None;
  }
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      uint32_t rgb = picture.pixels[size_t(y) * size_t(picture.width) + size_t(x)];
      XPutPixel(image, x, y,
                into_mask(rgb >> 16 & 0xff, visual->red_mask) |
                    into_mask(rgb >> 8 & 0xff, visual->green_mask) |
                    into_mask(rgb & 0xff, visual->blue_mask));
    }
  }
  Window root = RootWindow(display, screen);
  Pixmap pixmap =
      XCreatePixmap(display, root, unsigned(picture.width), unsigned(picture.height), depth);
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  // Xlib cuts an image larger than one request into bands itself.
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, unsigned(picture.width),
            unsigned(picture.height));
  XFreeGC(display, gc);
  XDestroyImage(image);
  return pixmap;
}

bool read_wallpaper_option(const char *file, RgbPicture &picture) {
  std::string why;
  if (file != nullptr && !load_picture(file, picture, why)) {
    fprintf(stderr, "xpursuit-desktop: cannot read the wallpaper %s: %s\n", file, why.c_str());
    return false;
  }
  return true;
}

unsigned long into_mask(unsigned value, unsigned long mask) {
  if (mask == 0) {
    return 0;
  }
  int shift = 0;
  while (((mask >> shift) & 1) == 0) {
    ++shift;
  }
  unsigned long width = mask >> shift;
  return ((value * width + 127) / 255) << shift;
}
