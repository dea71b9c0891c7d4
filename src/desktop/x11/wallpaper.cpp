// SPDX-License-Identifier: MIT
// D's background: a copy of the published wallpaper, converted to the root's depth, or a colour.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "desktop/x11/host.h"
#include "host_settings.h"

namespace {

struct Rgb {
  unsigned r = 0, g = 0, b = 0; // 0..255 each
};

// The channels of a pixel read from a pixmap of `depth`, in the layouts wallpaper setters
// use: 8:8:8 in the low 24 bits for depths 24 and 32 (xfdesktop's ARGB pixmap), 5:6:5 and
// 5:5:5 for 16 and 15. False for anything else (an indexed depth has no fixed meaning).
bool channels_of(unsigned long pixel, unsigned depth, Rgb &rgb) {
  switch (depth) {
  case 24:
  case 32:
    rgb = {unsigned(pixel >> 16) & 0xff, unsigned(pixel >> 8) & 0xff, unsigned(pixel) & 0xff};
    return true;
  case 16:
    rgb = {(unsigned(pixel >> 11) & 0x1f) * 255 / 31, (unsigned(pixel >> 5) & 0x3f) * 255 / 63,
           (unsigned(pixel) & 0x1f) * 255 / 31};
    return true;
  case 15:
    rgb = {(unsigned(pixel >> 10) & 0x1f) * 255 / 31, (unsigned(pixel >> 5) & 0x1f) * 255 / 31,
           (unsigned(pixel) & 0x1f) * 255 / 31};
    return true;
  default:
    return false;
  }
}

} // namespace

bool convert_area(Host &host, Drawable source, unsigned depth, int sx, int sy, unsigned w,
                  unsigned h, Pixmap dest, int dx, int dy) {
  Visual *visual = DefaultVisual(host.display, host.screen);
  if (visual->c_class != TrueColor && visual->c_class != DirectColor) {
    return false;
  }
  Rgb probe;
  if (!channels_of(0, depth, probe)) {
    return false;
  }
  XImage *in = nullptr;
  bool vanished = false;
  {
    ForeignScope scope(host.display);
    in = XGetImage(host.display, source, sx, sy, w, h, AllPlanes, ZPixmap);
    vanished = scope.vanished();
  }
  if (in == nullptr || vanished) {
    if (in != nullptr) {
      XDestroyImage(in);
    }
    return false;
  }
  int root_depth = DefaultDepth(host.display, host.screen);
  XImage *out = XCreateImage(host.display, visual, static_cast<unsigned>(root_depth), ZPixmap, 0,
                             nullptr, w, h, 32, 0);
  out->data = static_cast<char *>(malloc(static_cast<size_t>(out->bytes_per_line) * h));
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      Rgb rgb;
      channels_of(XGetPixel(in, int(x), int(y)), depth, rgb);
      XPutPixel(out, int(x), int(y),
                into_mask(rgb.r, visual->red_mask) | into_mask(rgb.g, visual->green_mask) |
                    into_mask(rgb.b, visual->blue_mask));
    }
  }
  GC gc = XCreateGC(host.display, dest, 0, nullptr);
  XPutImage(host.display, dest, gc, out, 0, 0, dx, dy, w, h);
  XFreeGC(host.display, gc);
  XDestroyImage(in);
  XDestroyImage(out); // frees the data too
  return true;
}

namespace {

// A pixmap of the root's depth holding `source` (w x h, of another depth) converted pixel
// by pixel; None when the source is gone, its depth unknown, or the root's visual indexed.
Pixmap convert_depth(Host &host, Pixmap source, unsigned w, unsigned h, unsigned depth) {
  Pixmap converted = XCreatePixmap(host.display, host.root, w, h,
                                   unsigned(DefaultDepth(host.display, host.screen)));
  if (!convert_area(host, source, depth, 0, 0, w, h, converted, 0, 0)) {
    XFreePixmap(host.display, converted);
    return None;
  }
  return converted;
}

} // namespace

unsigned long solid_background(Host &host) {
  Colormap colormap = DefaultColormap(host.display, host.screen);
  XColor colour;
  if (XParseColor(host.display, colormap, XPURSUIT_DESKTOP_BACKGROUND, &colour) != 0 &&
      XAllocColor(host.display, colormap, &colour) != 0) {
    return colour.pixel;
  }
  // Not black: the cars are black.
  return WhitePixel(host.display, host.screen);
}

Pixmap copy_published_wallpaper(Host &host) {
  // A desktop program that published its own pixmap (pcmanfm, xfdesktop) leaves the name
  // of a freed one behind when it ends; a setter's ESETROOT_PMAP_ID may still be alive.
  for (Atom property : {host.atoms.xrootpmap_id, host.atoms.esetroot_pmap_id}) {
    unsigned long pixmap = None;
    if (read_cardinal(host.display, host.root, property, XA_PIXMAP, pixmap) && pixmap != None) {
      Pixmap copy = copy_wallpaper(host, pixmap);
      if (copy != None) {
        return copy;
      }
    }
  }
  return None;
}

Pixmap copy_wallpaper(Host &host, Pixmap source) {
  Window root = None;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  Status status = 0;
  {
    ForeignScope scope(host.display);
    status = XGetGeometry(host.display, source, &root, &x, &y, &w, &h, &border, &depth);
    status = scope.vanished() ? 0 : status;
  }
  if (status == 0 || root != host.root || w == 0 || h == 0) {
    return None;
  }
  const int source_width = int(w), source_height = int(h); // the icon layer compares sizes
  // The wallpaper is the setter's and may be freed at any moment (another setter runs):
  // tile it into a pixmap of our own, after a conversion when its depth is not the root's.
  unsigned root_depth = unsigned(DefaultDepth(host.display, host.screen));
  Pixmap tile = source;
  if (depth != root_depth) {
    // Tiled from the root's origin, a wallpaper larger than the screen shows only its part
    // at the top left: only that part is converted.
    w = std::min(w, unsigned(host.width));
    h = std::min(h, unsigned(host.height));
    tile = convert_depth(host, source, w, h, depth);
    if (tile == None) {
      return None;
    }
  }
  Pixmap copy = XCreatePixmap(host.display, host.root, unsigned(host.width), unsigned(host.height),
                              root_depth);
  XGCValues values = {};
  values.fill_style = FillTiled;
  GC gc = XCreateGC(host.display, copy, GCFillStyle, &values);
  bool vanished = false;
  {
    ForeignScope scope(host.display); // the setter may free its pixmap at any moment
    XSetTile(host.display, gc, tile);
    XFillRectangle(host.display, copy, gc, 0, 0, unsigned(host.width), unsigned(host.height));
    vanished = scope.sync_vanished();
  }
  XFreeGC(host.display, gc);
  if (tile != source) {
    XFreePixmap(host.display, tile);
  }
  if (vanished) {
    XFreePixmap(host.display, copy);
    return None;
  }
  host.own.wallpaper_width = source_width;
  host.own.wallpaper_height = source_height;
  return copy;
}

void update_background(Host &host) {
  if (host.own.drawing == None) {
    return;
  }
  Pixmap copy = host.picture.file.empty()
                    ? copy_published_wallpaper(host)
                    : picture_pixmap(host.display, host.screen,
                                     fill_picture(host.picture, host.width, host.height));
  if (host.own.wallpaper != None) {
    XFreePixmap(host.display, host.own.wallpaper);
  }
  host.own.wallpaper = copy;
  show_background(host);
}

namespace {

// D's background while it mirrors: the wallpaper (or the colour) with the icon desktops
// copied over it.
void compose_background(Host &host) {
  if (host.own.background == None) {
    host.own.background =
        XCreatePixmap(host.display, host.root, unsigned(host.width), unsigned(host.height),
                      unsigned(DefaultDepth(host.display, host.screen)));
  }
  GC gc = XCreateGC(host.display, host.own.background, 0, nullptr);
  if (host.own.wallpaper != None) {
    XCopyArea(host.display, host.own.wallpaper, host.own.background, gc, 0, 0, unsigned(host.width),
              unsigned(host.height), 0, 0);
  } else {
    XSetForeground(host.display, gc, host.own.solid_pixel);
    XFillRectangle(host.display, host.own.background, gc, 0, 0, unsigned(host.width),
                   unsigned(host.height));
  }
  XFreeGC(host.display, gc);
  copy_mirrors(host);
  XSetWindowBackgroundPixmap(host.display, host.own.drawing, host.own.background);
  follow_icons(host);
}

} // namespace

void show_background(Host &host) {
  if (host.own.drawing == None) {
    return;
  }
  if (!host.icons.mirrors.empty()) {
    compose_background(host);
  } else {
    drop_background(host);
    if (host.own.wallpaper != None) {
      XSetWindowBackgroundPixmap(host.display, host.own.drawing, host.own.wallpaper);
    } else {
      XSetWindowBackground(host.display, host.own.drawing, host.own.solid_pixel);
    }
  }
  // The whole desktop shows the new background at once; xpursuit's sprites come back at
  // their next step, as after any exposure.
  XClearWindow(host.display, host.own.drawing);
}

void drop_background(Host &host) {
  if (host.own.background != None) {
    XFreePixmap(host.display, host.own.background);
    host.own.background = None;
  }
}

void free_backgrounds(Host &host) {
  drop_background(host);
  if (host.own.wallpaper != None) {
    XFreePixmap(host.display, host.own.wallpaper);
    host.own.wallpaper = None;
  }
}
