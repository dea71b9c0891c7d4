// SPDX-License-Identifier: MIT
// The display connection, the choice of target window and the screen geometry.
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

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
//
// The reads go out all at once through the XCB connection under Xlib and their replies are
// taken in the children's order: two round trips however many children there are, where one
// read per child made a start over a slow link last for seconds. Any child may be destroyed
// by its client between the tree query and the read of its property (popups, tooltips and
// notifications come and go all the time): each read is a checked request, so a BadWindow
// comes back with its reply instead of reaching Xlib's error handler, and that child is
// passed over like one without the property.
Window find_target_window(Display *display, int screen) {
  Window root = RootWindow(display, screen);
  xcb_connection_t *connection = XGetXCBConnection(display);
  static constexpr char vroot_name[] = "__SWM_VROOT";
  xcb_intern_atom_cookie_t atom_cookie =
      xcb_intern_atom(connection, 0, sizeof vroot_name - 1, vroot_name);
  xcb_query_tree_cookie_t tree_cookie = xcb_query_tree(connection, root);

  xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(connection, atom_cookie, nullptr);
  xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, tree_cookie, nullptr);
  Window result = root;
  if (atom != nullptr && tree != nullptr) {
    int child_count = xcb_query_tree_children_length(tree);
    const xcb_window_t *children = xcb_query_tree_children(tree);
    std::vector<xcb_get_property_cookie_t> reads(static_cast<size_t>(child_count));
    for (int i = 0; i < child_count; ++i)
      reads[i] = xcb_get_property(connection, 0, children[i], atom->atom, XCB_ATOM_WINDOW, 0, 1);
    // Waiting for the first reply would write out only what holds it; the reads that are
    // still buffered behind it would cost a round trip of their own.
    xcb_flush(connection);
    int i = 0;
    for (; i < child_count; ++i) {
      xcb_generic_error_t *error = nullptr;
      xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, reads[i], &error);
      free(error);
      bool found = reply != nullptr && reply->type == XCB_ATOM_WINDOW && reply->format == 32 &&
                   reply->value_len >= 1 && xcb_get_property_value_length(reply) >= 4;
      if (found)
        result = *static_cast<const xcb_window_t *>(xcb_get_property_value(reply));
      free(reply);
      if (found)
        break;
    }
    // Replies still on their way after the match are dropped as they come in.
    for (++i; i < child_count; ++i)
      xcb_discard_reply(connection, reads[i].sequence);
  }
  free(tree);
  free(atom);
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
