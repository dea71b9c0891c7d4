// SPDX-License-Identifier: MIT
// The screen saver's window: xscreensaver 6 names it in XSCREENSAVER_WINDOW, and the host
// has xpursuit paint on it in place of a D of its own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "desktop/x11/host.h"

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

bool take_saver_window(Host &host, const char *text) {
  Window window = None;
  if (!parse_window_id(text, window)) {
    fprintf(stderr, "xpursuit-desktop: XSCREENSAVER_WINDOW='%s' is not a window id\n", text);
    return false;
  }
  if (!window_exists(host.display, window)) {
    fprintf(stderr,
            "xpursuit-desktop: XSCREENSAVER_WINDOW names window 0x%lx, which does not exist on "
            "display %s\n",
            window, DisplayString(host.display));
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

void saver_window_destroyed(Host &host, Window window) {
  if (host.own.saver && window == host.own.target) {
    host.course.stop_requested = true; // the screen saver took its window away
    stop_child(host.child);
  }
}
