// SPDX-License-Identifier: MIT
// bench-old-vroot-walk: the virtual-root lookup as xpursuit 1.0.0 made it, kept only as the
// benchmark's reference: one blocking XGetWindowProperty per root child, in child order.
//
//   bench-old-vroot-walk        (on $DISPLAY)
//
// Opens the display, finds the target as the old walk did, then sends one ClearArea on it
// (where xpursuit's first frame begins) and exits. Not for use on a busy desktop: a child
// that vanishes during the walk ends it with Xlib's BadWindow message, the fault the walk
// was replaced for.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>

int main(void) {
  Display *display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "bench-old-vroot-walk: cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display), target = root;
  Atom vroot = XInternAtom(display, "__SWM_VROOT", False);
  Window root_return, parent_return, *children = NULL;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_return, &parent_return, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char *data = NULL;
      int status = XGetWindowProperty(display, children[i], vroot, 0, 1, False, XA_WINDOW, &type,
                                      &format, &items, &after, &data);
      int found = status == Success && type == XA_WINDOW && format == 32 && items >= 1 && data;
      if (found)
        target = (Window)((unsigned long *)data)[0];
      if (data)
        XFree(data);
      if (found)
        break;
    }
    if (children)
      XFree(children);
  }
  XClearArea(display, target, 0, 0, 1, 1, False);
  XCloseDisplay(display);
  return 0;
}
