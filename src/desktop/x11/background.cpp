// SPDX-License-Identifier: MIT
// D's background, all of it: a copy of the wallpaper (the published one, converted to the
// root's depth, or the --wallpaper picture) or the build's colour, with the icon desktops'
// windows copied over it while there are any, kept up with what they draw; the icon layer
// is told of each change.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "desktop/x11/host.h"

namespace desktop::x11 {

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

unsigned root_depth(const Host &host) {
  return unsigned(DefaultDepth(host.display, host.screen));
}

OwnedPixmap screen_pixmap(const Host &host) {
  return OwnedPixmap(host.display, XCreatePixmap(host.display, host.root, unsigned(host.width),
                                                 unsigned(host.height), root_depth(host)));
}

// Converts `area` of `source`, of `depth`, into `dest`, of the root's depth, at (dx, dy).
// False when the source is gone, or its depth or the root's visual is one without fixed
// channels. Alpha is dropped, as a server without a compositor shows it.
bool convert_area(Host &host, Drawable source, unsigned depth, const Rect &area, Pixmap dest,
                  int dx, int dy) {
  Visual *visual = DefaultVisual(host.display, host.screen);
  if (visual->c_class != TrueColor && visual->c_class != DirectColor) {
    return false;
  }
  Rgb probe;
  if (!channels_of(0, depth, probe)) {
    return false;
  }
  const unsigned w = unsigned(area.width), h = unsigned(area.height);
  OwnedImage in;
  {
    ForeignScope scope(host.display);
    in.reset(XGetImage(host.display, source, area.x, area.y, w, h, AllPlanes, ZPixmap));
    if (scope.vanished()) {
      return false;
    }
  }
  if (in == nullptr) {
    return false;
  }
  OwnedImage out(
      XCreateImage(host.display, visual, root_depth(host), ZPixmap, 0, nullptr, w, h, 32, 0));
  out->data = static_cast<char *>(malloc(static_cast<size_t>(out->bytes_per_line) * h));
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      Rgb rgb;
      channels_of(XGetPixel(in.get(), int(x), int(y)), depth, rgb);
      XPutPixel(out.get(), int(x), int(y),
                into_mask(rgb.r, visual->red_mask) | into_mask(rgb.g, visual->green_mask) |
                    into_mask(rgb.b, visual->blue_mask));
    }
  }
  XPutImage(host.display, dest, create_gc(host.display, dest).get(), out.get(), 0, 0, dx, dy, w, h);
  return true;
}

// ---- The icon desktops' windows over the wallpaper ---------------------------------

// Copies parts of the mirrored window (in its own coordinates) into D's background, each at
// its place on the root, and clears them on D when asked. A window that is gone copies
// nothing: its DestroyNotify follows.
void copy_parts(Host &host, const Mirror &mirror, const XRectangle *parts, int count, bool clear) {
  bool same_depth = mirror.depth == DefaultDepth(host.display, host.screen);
  XGCValues values = {};
  values.subwindow_mode = IncludeInferiors; // a desktop window's own children are in it too
  values.graphics_exposures = False;
  OwnedGc gc = create_gc(host.display, host.own.background.get(),
                         GCSubwindowMode | GCGraphicsExposures, &values);
  // What of the window lies on the root, in the window's coordinates.
  const Rect on_root = intersect({0, 0, mirror.inside.width, mirror.inside.height},
                                 {-mirror.inside.x, -mirror.inside.y, host.width, host.height});
  bool vanished = false;
  for (int i = 0; i < count && !vanished; ++i) {
    Rect area = intersect({parts[i].x, parts[i].y, parts[i].width, parts[i].height}, on_root);
    if (area.empty()) {
      continue;
    }
    int x = mirror.inside.x + area.x, y = mirror.inside.y + area.y;
    if (same_depth) {
      ForeignScope scope(host.display);
      XCopyArea(host.display, mirror.window, host.own.background.get(), gc.get(), area.x, area.y,
                unsigned(area.width), unsigned(area.height), x, y);
    } else {
      // A window of another depth (an ARGB one) can't be copied from: converted, pixel by
      // pixel.
      vanished = !convert_area(host, mirror.window, unsigned(mirror.depth), area,
                               host.own.background.get(), x, y);
    }
    if (clear) {
      // xpursuit's sprites there come back at their next step, as after an exposure.
      XClearArea(host.display, host.own.drawing.get(), x, y, unsigned(area.width),
                 unsigned(area.height), False);
    }
  }
}

// Copies every mirrored window, as it is now, into D's background pixmap, over the
// wallpaper already there.
void copy_mirrors(Host &host) {
  for (Mirror &mirror : host.icons.mirrors) {
    // All of it is copied now: what it drew before this is in the copy.
    {
      ForeignScope scope(host.display);
      XDamageSubtract(host.display, mirror.damage, None, None);
    }
    mirror.damaged = false;
    if (locate_mirror(host, mirror)) {
      XRectangle all = {0, 0, (unsigned short)mirror.inside.width,
                        (unsigned short)mirror.inside.height};
      copy_parts(host, mirror, &all, 1, false); // D is cleared whole after
    }
  }
}

// The desktop program draws the wallpaper it publishes, whatever picture --wallpaper gave
// D: the icons are told from that one.
void choose_compared_wallpaper(Host &host) {
  host.own.published.reset();
  if (!host.picture.file.empty()) {
    host.own.published = copy_published_wallpaper(host);
    host.icons.layer.compared = host.own.published.get();
  } else {
    host.icons.layer.compared = host.own.wallpaper.get();
  }
}

// D's background while it mirrors: the wallpaper (or the colour) with the icon desktops
// copied over it.
void compose_background(Host &host) {
  if (!host.own.background) {
    host.own.background = screen_pixmap(host);
  }
  OwnedGc gc = create_gc(host.display, host.own.background.get());
  if (host.own.wallpaper) {
    XCopyArea(host.display, host.own.wallpaper.get(), host.own.background.get(), gc.get(), 0, 0,
              unsigned(host.width), unsigned(host.height), 0, 0);
  } else {
    XSetForeground(host.display, gc.get(), host.own.solid_pixel);
    XFillRectangle(host.display, host.own.background.get(), gc.get(), 0, 0, unsigned(host.width),
                   unsigned(host.height));
  }
  copy_mirrors(host);
  XSetWindowBackgroundPixmap(host.display, host.own.drawing.get(), host.own.background.get());
  choose_compared_wallpaper(host);
  follow_icons(host);
}

} // namespace

// ---- The wallpaper ------------------------------------------------------------------

OwnedPixmap copy_published_wallpaper(Host &host) {
  // A desktop program that published its own pixmap (pcmanfm, xfdesktop) leaves the name
  // of a freed one behind when it ends; a setter's ESETROOT_PMAP_ID may still be alive.
  for (Atom property : {host.atoms.xrootpmap_id, host.atoms.esetroot_pmap_id}) {
    unsigned long pixmap = None;
    if (read_cardinal(host.display, host.root, property, XA_PIXMAP, pixmap) && pixmap != None) {
      OwnedPixmap copy = copy_wallpaper(host, pixmap);
      if (copy) {
        return copy;
      }
    }
  }
  return OwnedPixmap();
}

OwnedPixmap copy_wallpaper(Host &host, Pixmap source) {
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
    return OwnedPixmap();
  }
  const int source_width = int(w), source_height = int(h); // the icon layer compares sizes
  // The wallpaper is the setter's and may be freed at any moment (another setter runs):
  // tile it into a pixmap of our own, after a conversion when its depth is not the root's.
  OwnedPixmap converted;
  if (depth != root_depth(host)) {
    // Tiled from the root's origin, a wallpaper larger than the screen shows only its part
    // at the top left: only that part is converted.
    Rect part = {0, 0, std::min(int(w), host.width), std::min(int(h), host.height)};
    converted =
        OwnedPixmap(host.display, XCreatePixmap(host.display, host.root, unsigned(part.width),
                                                unsigned(part.height), root_depth(host)));
    if (!convert_area(host, source, depth, part, converted.get(), 0, 0)) {
      return OwnedPixmap();
    }
  }
  OwnedPixmap copy = screen_pixmap(host);
  XGCValues values = {};
  values.fill_style = FillTiled;
  OwnedGc gc = create_gc(host.display, copy.get(), GCFillStyle, &values);
  {
    ForeignScope scope(host.display); // the setter may free its pixmap at any moment
    XSetTile(host.display, gc.get(), converted ? converted.get() : source);
    XFillRectangle(host.display, copy.get(), gc.get(), 0, 0, unsigned(host.width),
                   unsigned(host.height));
    if (scope.sync_vanished()) {
      return OwnedPixmap();
    }
  }
  host.own.wallpaper_width = source_width;
  host.own.wallpaper_height = source_height;
  return copy;
}

// ---- D's background -----------------------------------------------------------------

void update_background(Host &host) {
  if (!host.own.drawing) {
    return;
  }
  host.own.wallpaper =
      host.picture.file.empty()
          ? copy_published_wallpaper(host)
          : OwnedPixmap(host.display,
                        picture_pixmap(host.display, host.screen,
                                       fill_picture(host.picture, host.width, host.height)));
  if (!host.own.wallpaper && host.gnome != nullptr) {
    // GNOME publishes no root pixmap: what it draws is known from its settings.
    host.own.wallpaper =
        OwnedPixmap(host.display, gnome::background_pixmap(*host.gnome, host.display, host.screen,
                                                           host.width, host.height));
  }
  show_background(host);
}

void show_background(Host &host) {
  if (!host.own.drawing) {
    return;
  }
  if (!host.icons.mirrors.empty()) {
    compose_background(host);
  } else {
    drop_background(host);
    if (host.own.wallpaper) {
      XSetWindowBackgroundPixmap(host.display, host.own.drawing.get(), host.own.wallpaper.get());
    } else {
      XSetWindowBackground(host.display, host.own.drawing.get(), host.own.solid_pixel);
    }
  }
  // The whole desktop shows the new background at once; xpursuit's sprites come back at
  // their next step, as after any exposure.
  XClearWindow(host.display, host.own.drawing.get());
}

void drop_background(Host &host) {
  host.own.background.reset();
}

void copy_damage(Host &host) {
  if (!host.own.background) {
    return; // composed whole next, with what was drawn
  }
  for (Mirror &mirror : host.icons.mirrors) {
    if (!mirror.damaged) {
      continue;
    }
    mirror.damaged = false;
    int count = 0;
    XRectangle bounds = {};
    XMemory<XRectangle> parts;
    {
      ForeignScope scope(host.display);
      XDamageSubtract(host.display, mirror.damage, None, host.icons.parts.get());
      parts.reset(
          XFixesFetchRegionAndBounds(host.display, host.icons.parts.get(), &count, &bounds));
      if (scope.vanished()) {
        count = 0; // its DestroyNotify follows
      }
    }
    // Many small parts (a redrawn label's glyphs) cost more to copy one by one than their
    // bounding box at once.
    if (count > 16) {
      copy_parts(host, mirror, &bounds, 1, true);
    } else {
      copy_parts(host, mirror, parts.get(), count, true);
    }
    if (count > 0) {
      // The icons there drawn, moved or gone: the layer follows.
      follow_icon_parts(host, {bounds.x + mirror.inside.x, bounds.y + mirror.inside.y, bounds.width,
                               bounds.height});
    }
  }
}

} // namespace desktop::x11
