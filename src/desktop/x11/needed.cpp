// SPDX-License-Identifier: MIT
// --needed: whether the root window is hidden here, so that the host is needed to be seen.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <string>

#include "desktop/x11/host.h"

namespace desktop::x11 {

namespace {

// A desktop program's window (pcmanfm --desktop, xfdesktop) covering half the screen or
// more, the root's picture hidden under it; None if there is none.
Window covering_desktop_window(Display *display) {
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const Atoms atoms = intern_atoms(display, screen);
  // A host running here covers the root with its own D, which is not what is asked about.
  RunningHost running;
  find_running_host(display, running);
  long covered = 0, area = long(DisplayWidth(display, screen)) * DisplayHeight(display, screen);
  Window first = None;
  for (Window window : listed_windows(display, root, atoms)) {
    XWindowAttributes attributes;
    if (window != running.target && is_desktop_window(display, atoms, window, attributes) &&
        attributes.map_state == IsViewable) {
      covered += long(attributes.width) * attributes.height; // one per monitor, side by side
      first = first == None ? window : first;
    }
  }
  return 2 * covered >= area ? first : None;
}

} // namespace

int report_whether_needed(const Options &options) {
  Connection connection = open_display(options);
  Display *display = connection.get();
  if (display == nullptr) {
    return 1;
  }
  // Set at all, XSCREENSAVER_WINDOW decides, as it does for the host: needed where the host
  // would paint on that window, not needed where it would refuse to start.
  if (const char *saver_window = getenv("XSCREENSAVER_WINDOW"); saver_window != nullptr) {
    std::string why;
    bool usable = usable_saver_window(display, saver_window, why) != None;
    if (usable) {
      printf("needed: XSCREENSAVER_WINDOW names the screen saver's window\n");
    } else {
      printf("not needed: the host would not start: %s\n", why.c_str());
    }
    return usable ? 0 : 1;
  }
  // A compositing manager owns this selection while it runs (EWMH); it paints the screen
  // from its own copies of the windows, and drawing on the root is not seen.
  std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  Window owner = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
  int status = 1;
  Window desktop = None;
  if (owner != None) {
    printf("needed: a compositing manager owns %s (window 0x%lx)\n", selection.c_str(), owner);
    status = 0;
  } else if ((desktop = covering_desktop_window(display)) != None) {
    printf("needed: a desktop program's window covers the root (window 0x%lx)\n", desktop);
    status = 0;
  } else {
    printf("not needed: no compositing manager owns %s, no desktop window covers the root\n",
           selection.c_str());
  }
  return status;
}

} // namespace desktop::x11
