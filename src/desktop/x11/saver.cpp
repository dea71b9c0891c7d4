// SPDX-License-Identifier: MIT
// The screen saver's window: xscreensaver 6 names it in XSCREENSAVER_WINDOW, and the host
// has xpursuit paint on it in place of a D of its own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "desktop/x11/host.h"

namespace desktop::x11 {

bool parse_window_id(const char *text, Window &window) {
  if (text == nullptr || text[0] == '\0') {
    return false;
  }
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char *digits = hex ? text + 2 : text;
  if (digits[0] == '\0' || digits[0] == '-' || digits[0] == '+') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long value = strtoul(digits, &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > 0x1FFFFFFFul) { // 29-bit ids
    return false;
  }
  window = value;
  return true;
}

Window usable_saver_window(Display *display, const char *text, std::string &why) {
  Window window = None;
  XWindowAttributes attributes = {};
  char reason[160];
  if (!parse_window_id(text, window)) {
    snprintf(reason, sizeof reason, "XSCREENSAVER_WINDOW='%.64s' is not a window id", text);
  } else {
    Status status = 0;
    {
      ForeignScope scope(display);
      status = XGetWindowAttributes(display, window, &attributes);
      status = scope.vanished() ? 0 : status;
    }
    if (status == 0) {
      snprintf(reason, sizeof reason,
               "XSCREENSAVER_WINDOW names window 0x%lx, which does not exist on display %s", window,
               DisplayString(display));
    } else if (attributes.c_class != InputOutput) {
      // xpursuit's drawing on it would fail with BadMatch.
      snprintf(reason, sizeof reason,
               "XSCREENSAVER_WINDOW names window 0x%lx, an InputOnly window that shows nothing",
               window);
    } else {
      return window;
    }
  }
  why = reason;
  return None;
}

bool take_saver_window(Host &host, const char *text) {
  std::string why;
  Window window = usable_saver_window(host.display, text, why);
  if (window == None) {
    fprintf(stderr, "xpursuit-desktop: %s\n", why.c_str());
    return false;
  }
  {
    // Only our own interest in its end is selected: nothing on the saver's window changes.
    ForeignScope scope(host.display);
    XSelectInput(host.display, window, StructureNotifyMask);
  }
  host.own.target = window;
  host.own.saver = true;
  return true;
}

bool is_saver_window(const Host &host, Window window) {
  return host.own.saver && window == host.own.target;
}

} // namespace desktop::x11
