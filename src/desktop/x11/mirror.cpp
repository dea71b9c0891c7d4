// SPDX-License-Identifier: MIT
// Icon desktops: finding the desktop program's window, and keeping a live copy of it as
// D's background, so that the scene plays between the wallpaper and the icons.
//
// The desktop window is redirected (automatic redirection: the server keeps its contents
// off screen and still shows it as before), so that what D covers can be read from it;
// Damage reports each part it draws, which is copied into D's background and cleared on D.
// An idle desktop sends nothing, and costs nothing.
#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "desktop/x11/host.h"

namespace {

// How long D waits over where a desktop program's window lay for the program to show a new
// one: xfdesktop and pcmanfm come back within a second or two of a restart, a few more on a
// loaded machine. Handing D to the window manager meanwhile and taking it back as the new
// window was framed was seen to leave xfwm4's compositor showing the desktop over a client.
// Waiting longer costs nothing to see: D lies under every window either way.
constexpr long long icon_desktop_return_ms = 10000;

bool contains(const std::vector<Window> &windows, Window window) {
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

bool is_own(const Host &host, Window window) {
  return window == None || window == host.own.drawing || window == host.own.holder ||
         window == host.icons.layer.window;
}

// The root child that `window` is in (itself when it is one); None when it is gone.
Window top_level_of(Host &host, Window window) {
  for (;;) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    Status status = XQueryTree(host.display, window, &root, &parent, &children, &count);
    if (children != nullptr) {
      XFree(children);
    }
    if (status == 0 || parent == None) {
      return None;
    }
    if (parent == host.root) {
      return window;
    }
    window = parent;
  }
}

// Reads where the mirrored window is now and how big; false when it is gone.
bool locate(Host &host, Mirror &mirror) {
  XWindowAttributes attributes;
  Window child = None;
  ForeignScope scope(host.display);
  Status status = XGetWindowAttributes(host.display, mirror.window, &attributes);
  Window top = top_level_of(host, mirror.window);
  int x = 0, y = 0;
  Bool same_screen =
      XTranslateCoordinates(host.display, mirror.window, host.root, 0, 0, &x, &y, &child);
  if (status == 0 || scope.vanished() || top == None || !same_screen) {
    return false;
  }
  mirror.top = top;
  mirror.x = x;
  mirror.y = y;
  mirror.width = attributes.width;
  mirror.height = attributes.height;
  mirror.depth = attributes.depth;
  return true;
}

// The part of the area (x, y, w, h) of the mirrored window that lies inside it and on the
// root; false when nothing does.
bool clip(const Host &host, const Mirror &mirror, XRectangle &area) {
  int left = std::max({int(area.x), 0, -mirror.x}), top = std::max({int(area.y), 0, -mirror.y});
  int right = std::min({area.x + area.width, mirror.width, host.width - mirror.x});
  int bottom = std::min({area.y + area.height, mirror.height, host.height - mirror.y});
  if (right <= left || bottom <= top) {
    return false;
  }
  area = {short(left), short(top), (unsigned short)(right - left), (unsigned short)(bottom - top)};
  return true;
}

// Copies parts of the mirrored window into D's background, each at its place on the root,
// and clears them on D when asked. A window that is gone copies nothing: its DestroyNotify
// follows.
void copy_parts(Host &host, const Mirror &mirror, const XRectangle *parts, int count, bool clear) {
  bool same_depth = mirror.depth == DefaultDepth(host.display, host.screen);
  XGCValues values = {};
  values.subwindow_mode = IncludeInferiors; // a desktop window's own children are in it too
  values.graphics_exposures = False;
  GC gc =
      XCreateGC(host.display, host.own.background, GCSubwindowMode | GCGraphicsExposures, &values);
  bool vanished = false;
  for (int i = 0; i < count && !vanished; ++i) {
    XRectangle area = parts[i];
    if (!clip(host, mirror, area)) {
      continue;
    }
    int x = mirror.x + area.x, y = mirror.y + area.y;
    if (same_depth) {
      ForeignScope scope(host.display);
      XCopyArea(host.display, mirror.window, host.own.background, gc, area.x, area.y, area.width,
                area.height, x, y);
    } else {
      // A window of another depth (an ARGB one) can't be copied from: converted, pixel by
      // pixel.
      vanished = !convert_area(host, mirror.window, unsigned(mirror.depth), area.x, area.y,
                               area.width, area.height, host.own.background, x, y);
    }
    if (clear) {
      // xpursuit's sprites there come back at their next step, as after an exposure.
      XClearArea(host.display, host.own.drawing, x, y, area.width, area.height, False);
    }
  }
  XFreeGC(host.display, gc);
}

} // namespace

void query_mirror_extensions(Host &host) {
  int composite_event = 0, composite_error = 0, damage_error = 0, fixes_event = 0, fixes_error = 0;
  int major = 0, minor = 0;
  if (!XCompositeQueryExtension(host.display, &composite_event, &composite_error) ||
      !XDamageQueryExtension(host.display, &host.icons.damage_event_base, &damage_error) ||
      !XFixesQueryExtension(host.display, &fixes_event, &fixes_error)) {
    return;
  }
  // Each says which version it speaks before its other requests are understood.
  bool ok = XCompositeQueryVersion(host.display, &major, &minor) && (major > 0 || minor >= 1);
  ok = XDamageQueryVersion(host.display, &major, &minor) && major >= 1 && ok;
  ok = XFixesQueryVersion(host.display, &major, &minor) && major >= 2 && ok;
  if (!ok) {
    return;
  }
  count_as_vanished(damage_error + BadDamage);
  host.icons.parts = XFixesCreateRegion(host.display, nullptr, 0);
  host.icons.available = true;
}

std::vector<Window> listed_windows(Host &host) {
  std::vector<Window> windows;
  if (read_list(host.display, host.root, host.atoms.net_client_list, XA_WINDOW, windows)) {
    return windows;
  }
  // No window manager, or one that keeps no client list: the root's children are the
  // programs' own windows.
  return children_of(host.display, host.root);
}

bool is_desktop_window(Host &host, Window window, XWindowAttributes &attributes) {
  if (is_own(host, window)) {
    return false;
  }
  std::vector<unsigned long> types;
  ForeignScope scope(host.display); // it may be gone already
  bool desktop =
      read_list(host.display, window, host.atoms.net_wm_window_type, XA_ATOM, types) &&
      std::find(types.begin(), types.end(), host.atoms.net_wm_window_type_desktop) != types.end();
  Status status = desktop ? XGetWindowAttributes(host.display, window, &attributes) : 0;
  return desktop && status != 0 && !scope.vanished() && attributes.c_class == InputOutput;
}

std::vector<Window> desktop_typed(Host &host, const std::vector<Window> &windows) {
  // All the reads at once, in one round trip, however many windows a busy desktop maps;
  // XCB's replies carry their own errors, so a window that is gone is just not one.
  xcb_connection_t *connection = XGetXCBConnection(host.display);
  std::vector<xcb_get_property_cookie_t> cookies;
  for (Window window : windows) {
    cookies.push_back(xcb_get_property(connection, 0, xcb_window_t(window),
                                       xcb_atom_t(host.atoms.net_wm_window_type), XCB_ATOM_ATOM, 0,
                                       32));
  }
  std::vector<Window> typed;
  for (size_t i = 0; i < windows.size(); ++i) {
    xcb_generic_error_t *error = nullptr;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, cookies[i], &error);
    if (reply != nullptr && reply->type == XCB_ATOM_ATOM && reply->format == 32) {
      const auto *types = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
      int count = xcb_get_property_value_length(reply) / 4;
      if (std::find(types, types + count, xcb_atom_t(host.atoms.net_wm_window_type_desktop)) !=
          types + count) {
        typed.push_back(windows[i]);
      }
    }
    free(reply);
    free(error);
  }
  return typed;
}

void find_icon_desktops(Host &host) {
  std::vector<Window> listed = listed_windows(host), unseen;
  for (Window window : listed) {
    // A window's type is set before it is first mapped, so one looked at once needn't be
    // again; one not yet mapped is watched by examine_window.
    if (!contains(host.watched.clients, window) && !is_own(host, window)) {
      unseen.push_back(window);
    }
  }
  if (host.icons.available) {
    for (Window window : desktop_typed(host, unseen)) {
      examine_window(host, window);
    }
  }
  host.watched.clients = std::move(listed);
}

void examine_window(Host &host, Window window) {
  if (!host.icons.available || mirror_of(host, window) >= 0) {
    return;
  }
  XWindowAttributes attributes;
  if (!is_desktop_window(host, window, attributes)) {
    return;
  }
  {
    ForeignScope scope(host.display);
    // Our interest in it only: its map when it is not mapped yet, and later its end.
    XSelectInput(host.display, window, StructureNotifyMask);
  }
  if (attributes.map_state == IsUnmapped) {
    return;
  }
  Mirror mirror;
  mirror.window = window;
  // A window gone before the selection above is known gone here; one that goes later sends
  // its DestroyNotify.
  if (!locate(host, mirror)) {
    return;
  }
  {
    ForeignScope scope(host.display);
    // The redirection and the damage are the host's own, and end with its connection.
    XCompositeRedirectWindow(host.display, window, CompositeRedirectAutomatic);
    mirror.damage = XDamageCreate(host.display, window, XDamageReportNonEmpty);
  }
  host.icons.mirrors.push_back(mirror);
  host.icons.awaited_until_ms = 0;
  // D moves directly above it (override-redirect from now on), and shows it.
  host.pending.window_manager = true;
  host.pending.background = true;
}

int mirror_of(const Host &host, Window window) {
  for (size_t i = 0; i < host.icons.mirrors.size(); ++i) {
    if (host.icons.mirrors[i].window == window) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int mirror_of_damage(const Host &host, Damage damage) {
  for (size_t i = 0; i < host.icons.mirrors.size(); ++i) {
    if (host.icons.mirrors[i].damage == damage) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool is_mirror_top(const Host &host, Window window) {
  for (const Mirror &mirror : host.icons.mirrors) {
    if (mirror.top == window && window != None) {
      return true;
    }
  }
  return false;
}

void end_mirror(Host &host, int index, bool still_there) {
  const Mirror &mirror = host.icons.mirrors[size_t(index)];
  if (still_there) {
    // A destroyed window takes its damage and redirection with it; an unmapped one gets
    // them back, and is still watched for its next map.
    ForeignScope scope(host.display);
    XDamageDestroy(host.display, mirror.damage);
    XCompositeUnredirectWindow(host.display, mirror.window, CompositeRedirectAutomatic);
  }
  host.icons.mirrors.erase(host.icons.mirrors.begin() + index);
  if (host.icons.mirrors.empty()) {
    host.icons.awaited_until_ms = now_ms() + icon_desktop_return_ms;
  }
  // Back to the plain wallpaper and the stacking of a desktop without icons, or on to the
  // desktop windows that are left. The wallpaper is read again: a desktop program that
  // published its own takes it with it when it ends.
  host.pending.window_manager = true;
  host.pending.wallpaper = true;
}

long long icon_desktop_deadline(const Host &host) {
  return host.icons.awaited_until_ms;
}

void give_up_awaited_icon_desktop(Host &host) {
  if (host.icons.awaited_until_ms != 0 && now_ms() >= host.icons.awaited_until_ms) {
    host.icons.awaited_until_ms = 0;
    host.pending.window_manager = true;
  }
}

bool mirrors_moved(Host &host) {
  bool moved = false;
  for (Mirror &mirror : host.icons.mirrors) {
    Mirror now = mirror;
    if (locate(host, now)) { // one that is gone is dropped on its DestroyNotify
      moved = moved || now.x != mirror.x || now.y != mirror.y || now.width != mirror.width ||
              now.height != mirror.height;
      mirror = now;
    }
  }
  return moved;
}

void copy_mirrors(Host &host) {
  for (Mirror &mirror : host.icons.mirrors) {
    // All of it is copied now: what it drew before this is in the copy.
    {
      ForeignScope scope(host.display);
      XDamageSubtract(host.display, mirror.damage, None, None);
    }
    mirror.damaged = false;
    if (locate(host, mirror)) {
      XRectangle all = {0, 0, (unsigned short)mirror.width, (unsigned short)mirror.height};
      copy_parts(host, mirror, &all, 1, false); // D is cleared whole after
    }
  }
}

void copy_damage(Host &host) {
  if (host.own.background == None) {
    return; // composed whole next, with what was drawn
  }
  for (Mirror &mirror : host.icons.mirrors) {
    if (!mirror.damaged) {
      continue;
    }
    mirror.damaged = false;
    int count = 0;
    XRectangle bounds = {};
    XRectangle *parts = nullptr;
    {
      ForeignScope scope(host.display);
      XDamageSubtract(host.display, mirror.damage, None, host.icons.parts);
      parts = XFixesFetchRegionAndBounds(host.display, host.icons.parts, &count, &bounds);
      if (scope.vanished()) {
        count = 0; // its DestroyNotify follows
      }
    }
    // Many small parts (a redrawn label's glyphs) cost more to copy one by one than their
    // bounding box at once.
    if (count > 16) {
      copy_parts(host, mirror, &bounds, 1, true);
    } else {
      copy_parts(host, mirror, parts, count, true);
    }
    if (parts != nullptr) {
      XFree(parts);
    }
    if (count > 0) {
      // The icons there drawn, moved or gone: the layer follows.
      bounds.x = short(bounds.x + mirror.x);
      bounds.y = short(bounds.y + mirror.y);
      follow_icon_parts(host, bounds);
    }
  }
}
