// SPDX-License-Identifier: MIT
// The X connection and its error handling: requests on foreign resources are scoped by their
// sequence numbers, so that a vanished one becomes a fallback; every other error ends.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xproto.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "desktop/x11/host.h"

namespace desktop::x11 {

namespace {

// Xlib's own handlers, which print the error and exit.
XErrorHandler xlib_error_handler = nullptr;
XIOErrorHandler xlib_io_error_handler = nullptr;
Child *child_to_stop = nullptr;
int extension_vanished_error = -1; // BadDamage, once the Damage extension is known

// The requests of scopes, by sequence number: the open scope's from `first` on, and closed
// ones whose errors may still be on their way (their requests had no reply).
struct Span {
  Display *display;
  unsigned long first, last;
};
struct Scopes {
  bool open = false;
  Span current = {};
  bool failed = false; // a request of the open scope failed
  std::vector<Span> closed;
} scopes;

// What a window or pixmap of another client answers once it is gone (BadWindow,
// BadPixmap, BadDrawable) or when it is not what its property claims (BadMatch).
bool is_vanished_resource(const XErrorEvent *error) {
  switch (error->error_code) {
  case BadWindow:
  case BadPixmap:
  case BadDrawable:
  case BadMatch:
    return true;
  default:
    return error->error_code == extension_vanished_error;
  }
}

bool in_closed_scope(const XErrorEvent *error) {
  for (const Span &span : scopes.closed) {
    if (span.display == error->display && error->serial >= span.first &&
        error->serial <= span.last) {
      return true;
    }
  }
  return false;
}

// Closed scopes whose every request the server has answered for can't see errors any more.
void forget_answered_scopes(Display *display) {
  unsigned long answered = LastKnownRequestProcessed(display);
  std::erase_if(scopes.closed,
                [&](const Span &span) { return span.display == display && span.last <= answered; });
}

// xpursuit would go on painting on a window that dies with the host's connection, or on
// the screen saver's window: tell it to stop first. kill is async-signal-safe, as anything
// here must be when the connection broke inside a poll.
void stop_child_before_exit() {
  if (child_to_stop != nullptr && child_to_stop->pid > 0) {
    kill(child_to_stop->pid, SIGTERM);
  }
}

int handle_error(Display *display, XErrorEvent *error) {
  if (is_vanished_resource(error)) {
    if (scopes.open && error->display == scopes.current.display &&
        error->serial >= scopes.current.first) {
      scopes.failed = true;
      return 0;
    }
    if (in_closed_scope(error)) {
      return 0;
    }
  }
  stop_child_before_exit();
  return xlib_error_handler(display, error);
}

int handle_io_error(Display *display) {
  stop_child_before_exit();
  return xlib_io_error_handler(display);
}

} // namespace

Connection open_display(const Options &options) {
  Connection display(XOpenDisplay(options.display_name));
  if (display == nullptr) {
    const char *shown = options.display_name != nullptr ? options.display_name : getenv("DISPLAY");
    fprintf(stderr, "xpursuit-desktop: cannot connect to X server %s\n",
            shown != nullptr ? shown : "(default)");
    return nullptr;
  }
  install_error_handlers();
  return display;
}

void install_error_handlers() {
  if (xlib_error_handler == nullptr) {
    xlib_error_handler = XSetErrorHandler(handle_error);
    xlib_io_error_handler = XSetIOErrorHandler(handle_io_error);
  }
}

void stop_on_fatal_error(Child *child) {
  child_to_stop = child;
}

void count_as_vanished(int error_code) {
  extension_vanished_error = error_code;
}

ForeignScope::ForeignScope(Display *display) : display_(display) {
  if (scopes.open) {
    fputs("xpursuit-desktop: foreign request scopes must not nest\n", stderr);
    abort();
  }
  forget_answered_scopes(display);
  scopes.open = true;
  scopes.failed = false;
  scopes.current = {display, NextRequest(display), 0};
}

ForeignScope::~ForeignScope() {
  scopes.open = false;
  scopes.current.last = NextRequest(display_) - 1;
  if (scopes.current.last >= scopes.current.first &&
      scopes.current.last > LastKnownRequestProcessed(display_)) {
    scopes.closed.push_back(scopes.current);
  }
}

bool ForeignScope::vanished() const {
  return scopes.failed;
}

bool ForeignScope::sync_vanished() {
  XSync(display_, False);
  return scopes.failed;
}

bool window_exists(Display *display, Window window) {
  if (window == None) {
    return false;
  }
  XWindowAttributes attributes;
  ForeignScope scope(display);
  Status status = XGetWindowAttributes(display, window, &attributes);
  return status != 0 && !scope.vanished();
}

std::vector<Window> children_of(Display *display, Window window) {
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  std::vector<Window> list;
  Status status = XQueryTree(display, window, &root, &parent, &children, &count);
  XMemory<Window> owned(children);
  if (status != 0 && children != nullptr) {
    list.assign(children, children + count);
  }
  return list;
}

bool read_list(Display *display, Window window, Atom property, Atom type,
               std::vector<unsigned long> &items) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, bytes_after = 0;
  unsigned char *data = nullptr;
  bool found = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type,
                                  &actual_format, &count, &bytes_after, &data) == Success &&
               actual_type == type && actual_format == 32 && data != nullptr;
  XMemory<unsigned char> owned(data);
  if (found) {
    const unsigned long *list = reinterpret_cast<const unsigned long *>(data); // longs
    items.assign(list, list + count);
  }
  return found;
}

bool read_cardinal(Display *display, Window window, Atom property, Atom type,
                   unsigned long &value) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0, bytes_after = 0;
  unsigned char *data = nullptr;
  int result = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type,
                                  &actual_format, &items, &bytes_after, &data);
  bool found = result == Success && actual_type == type && actual_format == 32 && items >= 1 &&
               data != nullptr;
  XMemory<unsigned char> owned(data);
  if (found) {
    value = reinterpret_cast<unsigned long *>(data)[0]; // format 32 comes as longs
  }
  return found;
}

std::vector<Window> listed_windows(Display *display, Window root, const Atoms &atoms) {
  std::vector<Window> windows;
  if (read_list(display, root, atoms.net_client_list, XA_WINDOW, windows)) {
    return windows;
  }
  // No window manager, or one that keeps no client list: the root's children are the
  // programs' own windows.
  return children_of(display, root);
}

bool is_desktop_window(Display *display, const Atoms &atoms, Window window,
                       XWindowAttributes &attributes) {
  std::vector<unsigned long> types;
  ForeignScope scope(display); // it may be gone already
  bool desktop =
      read_list(display, window, atoms.net_wm_window_type, XA_ATOM, types) &&
      std::find(types.begin(), types.end(), atoms.net_wm_window_type_desktop) != types.end();
  Status status = desktop ? XGetWindowAttributes(display, window, &attributes) : 0;
  return desktop && status != 0 && !scope.vanished() && attributes.c_class == InputOutput;
}

std::vector<Window> desktop_typed(Display *display, const Atoms &atoms,
                                  const std::vector<Window> &windows) {
  // All the reads at once, in one round trip, however many windows a busy desktop maps;
  // XCB's replies carry their own errors, so a window that is gone is just not one.
  xcb_connection_t *connection = XGetXCBConnection(display);
  std::vector<xcb_get_property_cookie_t> cookies;
  for (Window window : windows) {
    cookies.push_back(xcb_get_property(connection, 0, xcb_window_t(window),
                                       xcb_atom_t(atoms.net_wm_window_type), XCB_ATOM_ATOM, 0, 32));
  }
  std::vector<Window> typed;
  for (size_t i = 0; i < windows.size(); ++i) {
    xcb_generic_error_t *error = nullptr;
    XcbMemory<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection, cookies[i], &error));
    XcbMemory<xcb_generic_error_t> owned_error(error);
    if (reply != nullptr && reply->type == XCB_ATOM_ATOM && reply->format == 32) {
      const auto *types = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
      int count = xcb_get_property_value_length(reply.get()) / 4;
      if (std::find(types, types + count, xcb_atom_t(atoms.net_wm_window_type_desktop)) !=
          types + count) {
        typed.push_back(windows[i]);
      }
    }
  }
  return typed;
}

} // namespace desktop::x11
