// SPDX-License-Identifier: MIT
// Icon desktops: finding the desktop program's windows and following where they are, so that
// D's background (background.cpp) keeps a live copy of them and the scene plays between the
// wallpaper and the icons.
//
// The desktop window is redirected (automatic redirection: the server keeps its contents
// off screen and still shows it as before), so that what D covers can be read from it;
// Damage reports each part it draws. An idle desktop sends nothing, and costs nothing.
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "desktop/x11/host.h"

namespace desktop::x11 {

namespace {

// How long D waits over where a desktop program's window lay for the program to show a new
// one: xfdesktop and pcmanfm come back within a second or two of a restart, a few more on a
// loaded machine. Handing D to the window manager meanwhile and taking it back as the new
// window was framed was seen to leave xfwm4's compositor showing the desktop over a client.
// Waiting longer costs nothing to see: D lies under every window either way.
constexpr auto icon_desktop_return = std::chrono::seconds(10);

bool contains(const std::vector<Window> &windows, Window window) {
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

bool is_own(const Host &host, Window window) {
  return window == None || window == host.own.drawing.get() || window == host.own.holder.get() ||
         window == host.icons.layer.window.get();
}

// The root child that `window` is in (itself when it is one); None when it is gone.
Window top_level_of(Host &host, Window window) {
  for (;;) {
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    Status status = XQueryTree(host.display, window, &root, &parent, &children, &count);
    XMemory<Window> owned(children);
    if (status == 0 || parent == None) {
      return None;
    }
    if (parent == host.root) {
      return window;
    }
    window = parent;
  }
}

} // namespace

bool locate_mirror(Host &host, Mirror &mirror) {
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
  mirror.inside = {x, y, attributes.width, attributes.height};
  mirror.depth = attributes.depth;
  return true;
}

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
  host.icons.parts = OwnedRegion(host.display, XFixesCreateRegion(host.display, nullptr, 0));
  host.icons.available = true;
}

void find_icon_desktops(Host &host) {
  std::vector<Window> listed = listed_windows(host.display, host.root, host.atoms), unseen;
  for (Window window : listed) {
    // A window's type is set before it is first mapped, so one looked at once needn't be
    // again; one not yet mapped is watched by examine_window.
    if (!contains(host.watched.clients, window) && !is_own(host, window)) {
      unseen.push_back(window);
    }
  }
  if (host.icons.available) {
    for (Window window : desktop_typed(host.display, host.atoms, unseen)) {
      examine_window(host, window);
    }
  }
  host.watched.clients = std::move(listed);
}

void examine_window(Host &host, Window window) {
  if (!host.icons.available || mirror_of(host, window) || is_own(host, window)) {
    return;
  }
  XWindowAttributes attributes;
  if (!is_desktop_window(host.display, host.atoms, window, attributes)) {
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
  if (!locate_mirror(host, mirror)) {
    return;
  }
  {
    ForeignScope scope(host.display);
    // The redirection and the damage are the host's own, and end with its connection.
    XCompositeRedirectWindow(host.display, window, CompositeRedirectAutomatic);
    mirror.damage = XDamageCreate(host.display, window, XDamageReportNonEmpty);
  }
  host.icons.mirrors.push_back(mirror);
  host.icons.awaited_until = never;
  // D moves directly above it (override-redirect from now on), and shows it.
  host.pending.window_manager = true;
  host.pending.background = true;
}

std::optional<size_t> mirror_of(const Host &host, Window window) {
  for (size_t i = 0; i < host.icons.mirrors.size(); ++i) {
    if (host.icons.mirrors[i].window == window) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> mirror_of_damage(const Host &host, Damage damage) {
  for (size_t i = 0; i < host.icons.mirrors.size(); ++i) {
    if (host.icons.mirrors[i].damage == damage) {
      return i;
    }
  }
  return std::nullopt;
}

bool is_mirror_top(const Host &host, Window window) {
  for (const Mirror &mirror : host.icons.mirrors) {
    if (mirror.top == window && window != None) {
      return true;
    }
  }
  return false;
}

void end_mirror(Host &host, size_t index, bool still_there) {
  const Mirror &mirror = host.icons.mirrors[index];
  if (still_there) {
    // A destroyed window takes its damage and redirection with it; an unmapped one gets
    // them back, and is still watched for its next map.
    ForeignScope scope(host.display);
    XDamageDestroy(host.display, mirror.damage);
    XCompositeUnredirectWindow(host.display, mirror.window, CompositeRedirectAutomatic);
  }
  host.icons.mirrors.erase(host.icons.mirrors.begin() + std::ptrdiff_t(index));
  if (host.icons.mirrors.empty()) {
    host.icons.awaited_until = Clock::now() + icon_desktop_return;
  }
  // Back to the plain wallpaper and the stacking of a desktop without icons, or on to the
  // desktop windows that are left. The wallpaper is read again: a desktop program that
  // published its own takes it with it when it ends.
  host.pending.window_manager = true;
  host.pending.wallpaper = true;
}

void give_up_awaited_icon_desktop(Host &host) {
  if (host.icons.awaited_until != never && Clock::now() >= host.icons.awaited_until) {
    host.icons.awaited_until = never;
    host.pending.window_manager = true;
  }
}

bool mirrors_moved(Host &host) {
  bool moved = false;
  for (Mirror &mirror : host.icons.mirrors) {
    Mirror now = mirror;
    if (locate_mirror(host, now)) { // one that is gone is dropped on its DestroyNotify
      moved = moved || now.inside != mirror.inside;
      mirror = now;
    }
  }
  return moved;
}

} // namespace desktop::x11
