// SPDX-License-Identifier: MIT
// --needed: whether the root window is hidden here, so that the host is needed to be seen.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <string>

#include "desktop/host.h"

int report_whether_needed(const Options &options) {
  const char *saver_window = getenv("XSCREENSAVER_WINDOW");
  if (saver_window != nullptr && saver_window[0] != '\0') {
    printf("needed: XSCREENSAVER_WINDOW names the screen saver's window\n");
    return 0;
  }
  Display *display = open_display(options);
  if (display == nullptr) {
    return 1;
  }
  // A compositing manager owns this selection while it runs (EWMH); it paints the screen
  // from its own copies of the windows, and drawing on the root is not seen.
  std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  Window owner = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
  int status = 1;
  if (owner != None) {
    printf("needed: a compositing manager owns %s (window 0x%lx)\n", selection.c_str(), owner);
    status = 0;
  } else {
    printf("not needed: no compositing manager owns %s\n", selection.c_str());
  }
  XCloseDisplay(display);
  return status;
}
