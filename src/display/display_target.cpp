// The display connection, the choice of target window and the screen geometry.
#include <X11/Xatom.h>

#include <cstdio>
#include <cstdlib>

#include "display/draw_context.h"

DrawContext draw_context;

DrawContext open_display_target(const char *invocation_name, const char *display_name) {
  DrawContext context;
  context.display = XOpenDisplay(display_name);
  if (context.display == nullptr) {
    const char *shown = display_name;
    if (shown == nullptr)
      shown = getenv("DISPLAY");
    if (shown == nullptr)
      shown = "(default)";
    fprintf(stderr, "%s: cannot connect to X server %s\n", invocation_name, shown);
    exit(1);
  }
  context.screen = DefaultScreen(context.display);
  context.target = find_target_window(context.display, context.screen);
  // Geometry is the screen's even when a virtual root is larger: the scene fills the
  // visible desktop, not the whole scrolling area.
  context.width = DisplayWidth(context.display, context.screen);
  context.play_height = DisplayHeight(context.display, context.screen) - rows_below_play_band;
  context.black_pixel = BlackPixel(context.display, context.screen);
  context.white_pixel = WhitePixel(context.display, context.screen);
  return context;
}

// Virtual-desktop window managers (swm, tvtwm, and later ones that copied them) cover the
// root with a window of their own and name it in a "__SWM_VROOT" property on a root child.
// The property is written by other clients, so its reply is trusted only when it is one
// 32-bit WINDOW item; anything else is passed over without reading its data.
Window find_target_window(Display *display, int screen) {
  Window root = RootWindow(display, screen);
  Window result = root;
  Atom vroot = XInternAtom(display, "__SWM_VROOT", False);

  Window root_return, parent_return;
  Window *children = nullptr;
  unsigned int child_count = 0;
  if (!XQueryTree(display, root, &root_return, &parent_return, &children, &child_count))
    return result;

  for (unsigned int i = 0; i < child_count; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long item_count = 0, bytes_after = 0;
    unsigned char *data = nullptr;
    int status = XGetWindowProperty(display, children[i], vroot, 0, 1, False, XA_WINDOW, &type,
                                    &format, &item_count, &bytes_after, &data);
    bool found = status == Success && type == XA_WINDOW && format == 32 && item_count >= 1 &&
                 data != nullptr;
    if (found)
      result = static_cast<Window>(reinterpret_cast<unsigned long *>(data)[0]);
    if (data != nullptr)
      XFree(data);
    if (found)
      break;
  }
  if (children != nullptr)
    XFree(children);
  return result;
}

void select_target_events() {
  XSelectInput(draw_context.display, draw_context.target, ExposureMask | SubstructureNotifyMask);
}

void discard_pending_events() {
  XEvent event;
  while (XPending(draw_context.display) > 0)
    XNextEvent(draw_context.display, &event);
}

void close_display_target() {
  XClearWindow(draw_context.display, draw_context.target);
  XCloseDisplay(draw_context.display);
  draw_context.display = nullptr;
}
