// SPDX-License-Identifier: MIT
// The icon layer: a window of the host's own directly above D that shows the icon desktops'
// picture only where it differs from the published wallpaper, so that the icons and their
// labels stay on top of the scene while every click still reaches them.
//
// D's background already holds both halves: the wallpaper copy, and the composed picture
// with the mirrored windows copied over it. The layer's background is that picture; its
// bounding shape is where the two differ, kept in a bitmap of the root's size and worked out
// again only where the mirrors drew. xpursuit paints on D alone and sends the host nothing:
// its frames cost the host nothing, and an idle desktop sends no Damage.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/x11/host.h"

namespace {

// How long the halves may stay apart before the host says so: a desktop program maps its
// window a moment before it publishes its wallpaper, and a new wallpaper is drawn a moment
// before or after it is published.
constexpr long long patience_before_telling_ms = 2000;

const char *reason_text(IconLayer::Apart reason) {
  switch (reason) {
  case IconLayer::Apart::no_wallpaper:
    return "publishes no wallpaper";
  case IconLayer::Apart::other_size:
    return "publishes a wallpaper of another size than the screen";
  case IconLayer::Apart::most_of_screen:
    return "shows a picture unlike its published wallpaper on most of the screen";
  case IconLayer::Apart::told_apart:
    break;
  }
  return "";
}

void set_empty_shape(Host &host) {
  XShapeCombineRectangles(host.display, host.icons.layer.window, ShapeBounding, 0, 0, nullptr, 0,
                          ShapeSet, Unsorted);
}

void create_layer(Host &host) {
  IconLayer &layer = host.icons.layer;
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  attributes.border_pixel = 0;
  // The root's visual and colormap, as D's: the desktop's picture is copied at that depth.
  attributes.colormap = DefaultColormap(host.display, host.screen);
  layer.window = XCreateWindow(host.display, host.root, 0, 0, unsigned(host.width),
                               unsigned(host.height), 0, DefaultDepth(host.display, host.screen),
                               InputOutput, DefaultVisual(host.display, host.screen),
                               CWOverrideRedirect | CWBorderPixel | CWColormap, &attributes);
  XStoreName(host.display, layer.window, "xpursuit-desktop icons");
  // The class of D: whoever looks for the host's windows finds both.
  char name[] = "xpursuit-desktop";
  XClassHint class_hint = {name, name};
  XSetClassHint(host.display, layer.window, &class_hint);
  // 2: compositing stays on, for xfwm4's compositor as for D (windows.cpp): the layer is as
  // big as the screen.
  unsigned long keep_compositing = 2;
  XChangeProperty(host.display, layer.window, host.atoms.net_wm_bypass_compositor, XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char *>(&keep_compositing), 1);
  // Every click, drag and wheel turn goes through to the desktop program beneath.
  XShapeCombineRectangles(host.display, layer.window, ShapeInput, 0, 0, nullptr, 0, ShapeSet,
                          Unsorted);
  // Nothing shows until the halves are told apart.
  set_empty_shape(host);
  layer.apart = IconLayer::Apart::no_wallpaper;
}

// The mask's pixmap and bitmap at the root's size, all clear.
void size_mask(Host &host) {
  IconLayer &layer = host.icons.layer;
  if (layer.mask != None && layer.mask_width == host.width && layer.mask_height == host.height) {
    return;
  }
  if (layer.mask != None) {
    XFreePixmap(host.display, layer.mask);
  }
  layer.mask =
      XCreatePixmap(host.display, host.root, unsigned(host.width), unsigned(host.height), 1);
  layer.mask_width = host.width;
  layer.mask_height = host.height;
  layer.differs.assign(size_t(host.width) * size_t(host.height), 0);
  layer.differing = 0;
  GC gc = XCreateGC(host.display, layer.mask, 0, nullptr);
  XSetForeground(host.display, gc, 0);
  XFillRectangle(host.display, layer.mask, gc, 0, 0, unsigned(host.width), unsigned(host.height));
  XFreeGC(host.display, gc);
}

// The mask's grain: a block of this many pixels square is in the layer's shape when any of
// its pixels differs. A shape that followed each pixel of anti-aliased labels would be
// thousands of rectangles, and the server clips every one of xpursuit's drawing requests on
// D to what the layer leaves of it: blocks keep that to a few per label row, and the scene
// still runs everywhere but within a few pixels of the icons, where the layer shows the
// wallpaper the scene would be drawn over.
constexpr int grain = 4;

// `area` widened to whole blocks, inside the root.
XRectangle whole_blocks(const Host &host, const XRectangle &area) {
  int left = area.x / grain * grain, top = area.y / grain * grain;
  int right = std::min((area.x + area.width + grain - 1) / grain * grain, host.width);
  int bottom = std::min((area.y + area.height + grain - 1) / grain * grain, host.height);
  return {short(left), short(top), (unsigned short)(right - left), (unsigned short)(bottom - top)};
}

// Works out again where the picture differs from the wallpaper in `asked` (root
// coordinates, inside the root) and the blocks it touches, in the bitmap and in the mask's
// pixmap.
void compare_area(Host &host, const XRectangle &asked) {
  IconLayer &layer = host.icons.layer;
  const XRectangle area = whole_blocks(host, asked);
  XImage *picture = XGetImage(host.display, host.own.background, area.x, area.y, area.width,
                              area.height, AllPlanes, ZPixmap);
  XImage *wallpaper = XGetImage(host.display, layer.compared, area.x, area.y, area.width,
                                area.height, AllPlanes, ZPixmap);
  if (picture == nullptr || wallpaper == nullptr) {
    if (picture != nullptr) {
      XDestroyImage(picture);
    }
    if (wallpaper != nullptr) {
      XDestroyImage(wallpaper);
    }
    return; // the client is out of memory: the mask stays as it was
  }
  XImage *bits = XCreateImage(host.display, DefaultVisual(host.display, host.screen), 1, XYBitmap,
                              0, nullptr, area.width, area.height, 8, 0);
  bits->data = static_cast<char *>(calloc(size_t(bits->bytes_per_line) * area.height, 1));
  // The host's own pixmaps, of one depth: pixel values compare as they are, but for the
  // bits above the depth, which a desktop program's drawing may leave set in its window
  // and a copy keeps (xfdesktop's do, on a screen of depth 24).
  const int depth = DefaultDepth(host.display, host.screen);
  const unsigned long planes = depth >= 32 ? 0xfffffffful : (1ul << depth) - 1;
  // Four bytes a pixel in this machine's byte order (any true-colour screen of depth 24 on
  // the same machine) compare without unpacking.
  const bool words =
      picture->bits_per_pixel == 32 && wallpaper->bits_per_pixel == 32 &&
      picture->byte_order == wallpaper->byte_order &&
      (picture->byte_order == LSBFirst) == (std::endian::native == std::endian::little);
  for (int y = 0; y < area.height; ++y) {
    unsigned char *row = &layer.differs[size_t(area.y + y) * size_t(host.width) + size_t(area.x)];
    const char *a = picture->data + ptrdiff_t(y) * picture->bytes_per_line;
    const char *b = wallpaper->data + ptrdiff_t(y) * wallpaper->bytes_per_line;
    for (int x = 0; x < area.width; ++x) {
      bool differs = false;
      if (words) {
        uint32_t one = 0, other = 0;
        memcpy(&one, a + 4 * x, 4);
        memcpy(&other, b + 4 * x, 4);
        differs = ((one ^ other) & planes) != 0;
      } else {
        differs = ((XGetPixel(picture, x, y) ^ XGetPixel(wallpaper, x, y)) & planes) != 0;
      }
      layer.differing += long(differs) - long(row[x]);
      row[x] = differs;
    }
  }
  for (int top = 0; top < area.height; top += grain) {
    const int bottom = std::min(top + grain, int(area.height));
    for (int left = 0; left < area.width; left += grain) {
      const int right = std::min(left + grain, int(area.width));
      bool any = false;
      for (int y = top; y < bottom && !any; ++y) {
        const unsigned char *row =
            &layer.differs[size_t(area.y + y) * size_t(host.width) + size_t(area.x)];
        any = std::find(row + left, row + right, 1) != row + right;
      }
      for (int y = top; y < bottom && any; ++y) {
        for (int x = left; x < right; ++x) {
          XPutPixel(bits, x, y, 1);
        }
      }
    }
  }
  XGCValues values = {};
  values.foreground = 1; // a bitmap's set bits, in the mask's one plane
  values.background = 0;
  GC gc = XCreateGC(host.display, layer.mask, GCForeground | GCBackground, &values);
  XPutImage(host.display, layer.mask, gc, bits, 0, 0, area.x, area.y, area.width, area.height);
  XFreeGC(host.display, gc);
  XDestroyImage(bits);
  XDestroyImage(picture);
  XDestroyImage(wallpaper);
}

// Shapes the layer to the mask, or to nothing while the halves can't be told apart; the
// host says why once the state has lasted.
void apply_shape(Host &host, IconLayer::Apart apart) {
  IconLayer &layer = host.icons.layer;
  if (apart == IconLayer::Apart::told_apart &&
      layer.differing * 2 > long(host.width) * long(host.height)) {
    apart = IconLayer::Apart::most_of_screen;
  }
  if (apart == IconLayer::Apart::told_apart) {
    XShapeCombineMask(host.display, layer.window, ShapeBounding, 0, 0, layer.mask, ShapeSet);
    layer.tell_at_ms = 0;
  } else {
    if (layer.tell_at_ms == 0) {
      layer.tell_at_ms = now_ms() + patience_before_telling_ms;
    }
    set_empty_shape(host); // D shows the icons under the scene, as without the layer
  }
  layer.apart = apart;
}

bool clip_to_root(const Host &host, XRectangle &area) {
  int left = std::max(int(area.x), 0), top = std::max(int(area.y), 0);
  int right = std::min(area.x + int(area.width), host.width);
  int bottom = std::min(area.y + int(area.height), host.height);
  if (right <= left || bottom <= top) {
    return false;
  }
  area = {short(left), short(top), (unsigned short)(right - left), (unsigned short)(bottom - top)};
  return true;
}

} // namespace

void follow_icons(Host &host) {
  if (host.own.drawing == None || host.own.background == None) {
    return;
  }
  IconLayer &layer = host.icons.layer;
  if (layer.window == None) {
    create_layer(host);
  }
  // The composed picture is the layer's background: the server paints it wherever the
  // shape grows, and where the layer is cleared.
  XSetWindowBackgroundPixmap(host.display, layer.window, host.own.background);
  // The desktop program draws the wallpaper it publishes, whatever picture --wallpaper gave
  // D: the icons are told from that one.
  if (layer.published != None) {
    XFreePixmap(host.display, layer.published);
    layer.published = None;
  }
  layer.compared = host.own.wallpaper;
  if (!host.picture.file.empty()) {
    layer.published = layer.compared = copy_published_wallpaper(host);
  }
  IconLayer::Apart apart = IconLayer::Apart::told_apart;
  if (layer.compared == None) {
    apart = IconLayer::Apart::no_wallpaper;
  } else if (host.own.wallpaper_width != host.width || host.own.wallpaper_height != host.height) {
    // Tiled, or drawn scaled by the desktop program: the copy is not what it shows.
    apart = IconLayer::Apart::other_size;
  } else {
    size_mask(host);
    XRectangle all = {0, 0, (unsigned short)host.width, (unsigned short)host.height};
    compare_area(host, all);
  }
  apply_shape(host, apart);
  XClearWindow(host.display, layer.window);
}

void follow_icon_parts(Host &host, XRectangle area) {
  IconLayer &layer = host.icons.layer;
  if (layer.window == None || host.own.background == None || layer.compared == None ||
      layer.mask == None || layer.mask_width != host.width || layer.mask_height != host.height ||
      layer.apart == IconLayer::Apart::no_wallpaper ||
      layer.apart == IconLayer::Apart::other_size || !clip_to_root(host, area)) {
    return; // the next whole look (a new wallpaper, a new mirror) decides
  }
  compare_area(host, area);
  apply_shape(host, IconLayer::Apart::told_apart);
  area = whole_blocks(host, area);
  XClearArea(host.display, layer.window, area.x, area.y, area.width, area.height, False);
}

void place_icon_layer(Host &host, Window below) {
  IconLayer &layer = host.icons.layer;
  if (layer.window == None) {
    create_layer(host);
    if (host.own.background != None) {
      XSetWindowBackgroundPixmap(host.display, layer.window, host.own.background);
    }
  }
  // Only the layer moves, and the window managers don't restack what they don't manage:
  // no loop with them.
  XWindowChanges changes = {};
  changes.sibling = below;
  changes.stack_mode = Above;
  {
    // D is the host's, but its parent is the window manager's to change: one that lets go
    // of D puts it back on the root a moment later (BadMatch until then), and the layer is
    // placed again on its ReparentNotify.
    ForeignScope scope(host.display);
    XConfigureWindow(host.display, layer.window, CWSibling | CWStackMode, &changes);
  }
  if (!layer.shown) {
    XMapWindow(host.display, layer.window);
    layer.shown = true;
  }
}

void hide_icon_layer(Host &host) {
  IconLayer &layer = host.icons.layer;
  if (layer.window != None && layer.shown) {
    XUnmapWindow(host.display, layer.window);
    layer.shown = false;
  }
}

void resize_icon_layer(Host &host) {
  if (host.icons.layer.window != None) {
    // Empty until the background composed at the new size is compared whole.
    set_empty_shape(host);
    XResizeWindow(host.display, host.icons.layer.window, unsigned(host.width),
                  unsigned(host.height));
  }
}

long long icon_layer_deadline(const Host &host) {
  return host.icons.layer.tell_at_ms;
}

void tell_why_icons_are_under(Host &host) {
  IconLayer &layer = host.icons.layer;
  if (layer.tell_at_ms == 0 || now_ms() < layer.tell_at_ms) {
    return;
  }
  layer.tell_at_ms = 0;
  unsigned bit = 1u << unsigned(layer.apart);
  if (layer.apart == IconLayer::Apart::told_apart || (layer.told & bit) != 0 || !layer.shown) {
    return;
  }
  layer.told |= bit;
  fprintf(stderr,
          "xpursuit-desktop: the icon desktop %s: its icons can't be told from its wallpaper, "
          "and the scene plays over them\n",
          reason_text(layer.apart));
}

void destroy_icon_layer(Host &host) {
  IconLayer &layer = host.icons.layer;
  if (layer.window != None) {
    XDestroyWindow(host.display, layer.window);
    layer.window = None;
  }
  if (layer.mask != None) {
    XFreePixmap(host.display, layer.mask);
    layer.mask = None;
  }
  if (layer.published != None) {
    XFreePixmap(host.display, layer.published);
    layer.published = None;
  }
  layer.compared = None;
  layer.shown = false;
}
