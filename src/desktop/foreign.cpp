// SPDX-License-Identifier: MIT
// The X error handlers: vanished foreign resources become fallbacks, every other error ends.
#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <signal.h>

#include "desktop/host.h"

namespace {

// Xlib's own handlers, which print the error and exit.
XErrorHandler xlib_error_handler = nullptr;
XIOErrorHandler xlib_io_error_handler = nullptr;
const Host *running_host = nullptr; // for the child's pid when the host has to end
bool in_foreign_scope = false;
bool foreign_error = false;
int extension_vanished_error = -1; // BadDamage, once the Damage extension is known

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

// xpursuit would go on painting on a window that dies with the host's connection, or on
// the screen saver's window: tell it to stop first. kill is async-signal-safe, as anything
// here must be when the connection broke inside a poll.
void stop_child_before_exit() {
  if (running_host != nullptr && running_host->child > 0) {
    kill(running_host->child, SIGTERM);
  }
}

int handle_error(Display *display, XErrorEvent *error) {
  if (in_foreign_scope && is_vanished_resource(error)) {
    foreign_error = true;
    return 0;
  }
  stop_child_before_exit();
  return xlib_error_handler(display, error);
}

int handle_io_error(Display *display) {
  stop_child_before_exit();
  return xlib_io_error_handler(display);
}

} // namespace

void install_error_handlers(Host &host) {
  running_host = &host;
  xlib_error_handler = XSetErrorHandler(handle_error);
  xlib_io_error_handler = XSetIOErrorHandler(handle_io_error);
}

void count_as_vanished(int error_code) {
  extension_vanished_error = error_code;
}

void begin_foreign(Display *display) {
  XSync(display, False); // earlier requests' errors are not the scope's
  in_foreign_scope = true;
  foreign_error = false;
}

bool end_foreign(Display *display) {
  XSync(display, False);
  in_foreign_scope = false;
  return foreign_error;
}

bool window_exists(Display *display, Window window) {
  if (window == None) {
    return false;
  }
  XWindowAttributes attributes;
  begin_foreign(display);
  Status status = XGetWindowAttributes(display, window, &attributes);
  bool failed = end_foreign(display);
  return status != 0 && !failed;
}

std::vector<Window> children_of(Display *display, Window window) {
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  std::vector<Window> list;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0 && children != nullptr) {
    list.assign(children, children + count);
  }
  if (children != nullptr) {
    XFree(children);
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
  if (found) {
    const unsigned long *list = reinterpret_cast<const unsigned long *>(data); // longs
    items.assign(list, list + count);
  }
  if (data != nullptr) {
    XFree(data);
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
  if (found) {
    value = reinterpret_cast<unsigned long *>(data)[0]; // format 32 comes as longs
  }
  if (data != nullptr) {
    XFree(data);
  }
  return found;
}
