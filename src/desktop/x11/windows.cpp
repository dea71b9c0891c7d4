// SPDX-License-Identifier: MIT
// The drawing window and the holder: their creation, their hints, and how D stays lowest.
//
// The window managers' and compositors' quirks about D's hints and stacking are handled
// here, each where it matters, with a comment naming what needs it; the icon desktops' are
// in mirror.cpp, background.cpp and icons.cpp, the screen saver's in saver.cpp.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "desktop/host_process.h"
#include "desktop/x11/host.h"

namespace desktop::x11 {

namespace {

const char program_name[] = "xpursuit-desktop";

void set_atom_list(Host &host, Window window, Atom property, const Atom *atoms, int count) {
  XChangeProperty(host.display, window, property, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(atoms), count);
}

void set_cardinal(Host &host, Window window, Atom property, Atom type, unsigned long value) {
  XChangeProperty(host.display, window, property, type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(&value), 1);
}

void set_client_machine(Host &host, Window window) {
  std::string name = machine_name();
  if (name.empty()) {
    return;
  }
  XTextProperty text;
  char *list[] = {name.data()};
  if (XStringListToTextProperty(list, 1, &text) != 0) {
    XMemory<unsigned char> value(text.value);
    XSetWMClientMachine(host.display, window, &text);
  }
}

// Window managers read _NET_WM_STATE only when a withdrawn window is mapped, so it is set
// before every map of D. Below is a user preference hint; the desktop type already puts D
// in the lowest layer of the window managers that know it.
void set_window_state(Host &host) {
  const Atoms &a = host.atoms;
  Atom state[] = {a.net_wm_state_sticky, a.net_wm_state_skip_taskbar, a.net_wm_state_skip_pager,
                  a.net_wm_state_below};
  set_atom_list(host, host.own.drawing.get(), a.net_wm_state, state, 4);
}

// A managing window manager places D where these say: the root's origin, the root's size.
void set_size_hints(Host &host) {
  XMemory<XSizeHints> hints(XAllocSizeHints());
  hints->flags = USPosition | USSize | PPosition | PSize;
  hints->x = 0;
  hints->y = 0;
  hints->width = host.width;
  hints->height = host.height;
  XSetWMNormalHints(host.display, host.own.drawing.get(), hints.get());
}

void set_desktop_hints(Host &host) {
  const Atoms &a = host.atoms;
  XStoreName(host.display, host.own.drawing.get(), program_name);
  XClassHint class_hint = {const_cast<char *>(program_name), const_cast<char *>(program_name)};
  XSetClassHint(host.display, host.own.drawing.get(), &class_hint);
  // No keyboard focus: D is a picture, never an obstacle.
  XWMHints wm_hints = {};
  wm_hints.flags = InputHint | StateHint;
  wm_hints.input = False;
  wm_hints.initial_state = NormalState;
  XSetWMHints(host.display, host.own.drawing.get(), &wm_hints);
  set_size_hints(host);
  set_atom_list(host, host.own.drawing.get(), a.net_wm_window_type, &a.net_wm_window_type_desktop,
                1);
  set_cardinal(host, host.own.drawing.get(), a.net_wm_desktop, XA_CARDINAL,
               0xFFFFFFFFul); // every one
  set_cardinal(host, host.own.drawing.get(), a.net_wm_pid, XA_CARDINAL,
               static_cast<unsigned long>(getpid()));
  // 2: compositing stays on. xfwm4's compositor otherwise stops compositing for an opaque
  // override-redirect window as big as the screen, as for a game, and shows only D.
  set_cardinal(host, host.own.drawing.get(), a.net_wm_bypass_compositor, XA_CARDINAL, 2);
  set_client_machine(host, host.own.drawing.get());
  set_window_state(host);
}

// An empty input region sends every click, drag and wheel turn to what lies beneath D.
void clear_input_region(Host &host) {
  int event_base = 0, error_base = 0;
  if (XShapeQueryExtension(host.display, &event_base, &error_base)) {
    XShapeCombineRectangles(host.display, host.own.drawing.get(), ShapeInput, 0, 0, nullptr, 0,
                            ShapeSet, Unsorted);
  }
}

void select_root_events(Host &host) {
  long mask = PropertyChangeMask;
  // Only override-redirect stacking needs to see windows mapped or restacked next to D;
  // under a managing window manager this would wake the host for every move of every frame.
  if (host.watched.stacking != Stacking::managed) {
    mask |= SubstructureNotifyMask;
  }
  XSelectInput(host.display, host.root, mask);
}

void map_drawing_window(Host &host) {
  if (host.watched.stacking == Stacking::lowest) {
    XLowerWindow(host.display, host.own.drawing.get());
  } else if (host.watched.stacking == Stacking::above_desktop) {
    keep_above_desktop(host);
  }
  XMapWindow(host.display, host.own.drawing.get());
}

// Whether a mapped window other than D lies beneath D among the root's children.
bool covered_from_below(Host &host) {
  for (Window child : children_of(host.display, host.root)) {
    if (child == host.own.drawing.get()) {
      return false;
    }
    if (child == host.own.holder.get()) {
      continue;
    }
    XWindowAttributes attributes;
    ForeignScope scope(host.display); // it may be destroyed since the query
    Status status = XGetWindowAttributes(host.display, child, &attributes);
    if (status != 0 && !scope.vanished() && attributes.map_state != IsUnmapped) {
      return true;
    }
  }
  return false;
}

} // namespace

void create_drawing_window(Host &host) {
  XSetWindowAttributes attributes = {};
  attributes.background_pixel = host.own.solid_pixel;
  attributes.border_pixel = 0;
  // The root's visual and colormap: xpursuit allocates its colours in the default colormap,
  // and an ARGB window would show them transparent.
  attributes.colormap = DefaultColormap(host.display, host.screen);
  attributes.override_redirect = host.watched.stacking != Stacking::managed;
  attributes.event_mask = StructureNotifyMask;
  host.own.drawing = OwnedWindow(
      host.display,
      XCreateWindow(host.display, host.root, 0, 0, static_cast<unsigned>(host.width),
                    static_cast<unsigned>(host.height), 0, DefaultDepth(host.display, host.screen),
                    InputOutput, DefaultVisual(host.display, host.screen),
                    CWBackPixel | CWBorderPixel | CWColormap | CWOverrideRedirect | CWEventMask,
                    &attributes));
  set_desktop_hints(host);
  clear_input_region(host);
}

// The virtual-root property goes on a window of its own: a managed D is reparented into a
// frame by most window managers, and a property on D would then not be on a root child.
void create_holder(Host &host) {
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  host.own.holder = OwnedWindow(host.display, XCreateWindow(host.display, host.root, -1, -1, 1, 1,
                                                            0, 0, InputOnly, CopyFromParent,
                                                            CWOverrideRedirect, &attributes));
  XStoreName(host.display, host.own.holder.get(), "xpursuit-desktop holder");
  // What --stop reads to find and check this process.
  set_cardinal(host, host.own.holder.get(), host.atoms.host_pid, XA_CARDINAL,
               static_cast<unsigned long>(getpid()));
  set_client_machine(host, host.own.holder.get());
}

bool claim_display(Host &host) {
  // Under a grab no other client's request comes between the look and the claim: of two
  // hosts started together, exactly one finds the selection free.
  XGrabServer(host.display);
  Window owner = XGetSelectionOwner(host.display, host.atoms.host_selection);
  if (owner == None) {
    XSetSelectionOwner(host.display, host.atoms.host_selection, host.own.holder.get(), CurrentTime);
  }
  XUngrabServer(host.display);
  return owner == None &&
         XGetSelectionOwner(host.display, host.atoms.host_selection) == host.own.holder.get();
}

void name_target(Host &host) {
  set_cardinal(host, host.own.holder.get(), host.atoms.swm_vroot, XA_WINDOW, host.own.target);
}

void lower_holder(Host &host) {
  XLowerWindow(host.display, host.own.holder.get());
}

namespace {

// The window manager's check window if one runs that follows EWMH, else None. A window
// manager that is gone leaves its check window's id behind on the root; a live one's check
// window names itself. Any client can make such a pair: only a window manager redirects
// the root's children too.
Window live_check_window(Host &host) {
  unsigned long check = None, check_of_check = None;
  XWindowAttributes root = {};
  if (!read_cardinal(host.display, host.root, host.atoms.net_supporting_wm_check, XA_WINDOW,
                     check) ||
      XGetWindowAttributes(host.display, host.root, &root) == 0 ||
      (root.all_event_masks & SubstructureRedirectMask) == 0) {
    return None;
  }
  ForeignScope scope(host.display);
  bool found = read_cardinal(host.display, check, host.atoms.net_supporting_wm_check, XA_WINDOW,
                             check_of_check);
  return found && !scope.vanished() && check_of_check == check ? check : None;
}

bool lists_desktop_type(Host &host) {
  std::vector<unsigned long> atoms;
  return read_list(host.display, host.root, host.atoms.net_supported, XA_ATOM, atoms) &&
         std::find(atoms.begin(), atoms.end(), host.atoms.net_wm_window_type_desktop) !=
             atoms.end();
}

} // namespace

void choose_stacking(Host &host) {
  Window check = live_check_window(host);
  if (check != None && check != host.watched.wm_check) {
    // Its end (the window manager exits, or is replaced) is the moment to look again.
    ForeignScope scope(host.display);
    XSelectInput(host.display, check, StructureNotifyMask);
  }
  host.watched.wm_check = check;
  if (check != None) {
    // Managed wherever the window manager knows the desktop type, which keeps D under every
    // other window, on every workspace.
    host.watched.wm_stacking = lists_desktop_type(host) ? Stacking::managed : Stacking::lowest;
  } else if (XGetSelectionOwner(host.display, host.atoms.wm_selection) == None) {
    host.watched.wm_stacking = Stacking::lowest; // no window manager at all
  }
  // Otherwise a window manager holds WM_S<screen> but has not said what it supports: one is
  // starting, or replacing another (openbox --replace). D stays as it is until its
  // _NET_SUPPORTING_WM_CHECK appears; switching now would race with its adoption of D.
  //
  // Over an icon desktop D can't be managed: the window manager's frame around it would
  // take the clicks meant for the icons, and one desktop window raised by a click hides
  // the other. Override-redirect, it lies directly above the icons and lets clicks through.
  // A desktop program that went a moment ago is usually restarting (xfdesktop --reload, a
  // session manager's restart): D waits where it is, rather than going to the window
  // manager and being taken back a second later.
  bool awaited = host.icons.awaited_until != never && host.watched.wm_stacking == Stacking::managed;
  bool icons = !host.icons.mirrors.empty() || awaited;
  host.watched.stacking = icons ? Stacking::above_desktop : host.watched.wm_stacking;
  select_root_events(host);
}

void show_drawing_window(Host &host) {
  map_drawing_window(host);
}

void apply_stacking(Host &host) {
  if (!host.own.drawing) {
    return; // the screen saver's window is the saver's to stack
  }
  Stacking before = host.watched.stacking;
  choose_stacking(host);
  if (host.icons.mirrors.empty()) {
    hide_icon_layer(host); // no icon desktop left
  }
  if (host.watched.stacking == before) {
    host.pending.lowest = host.watched.stacking == Stacking::lowest;
    host.pending.above_desktop = host.watched.stacking == Stacking::above_desktop;
    return;
  }
  // A window manager started after the host (or one that replaced it) decides anew. The
  // change of override-redirect counts only from the next map, so D is withdrawn (which
  // also tells a managing window manager to let it go), changed and mapped again.
  XWithdrawWindow(host.display, host.own.drawing.get(), host.screen);
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = host.watched.stacking != Stacking::managed;
  XChangeWindowAttributes(host.display, host.own.drawing.get(), CWOverrideRedirect, &attributes);
  set_window_state(host);
  map_drawing_window(host);
}

void drawing_window_unmapped(Host &host) {
  // A window manager that adopted D at its start-up and lets go of it when D turned
  // override-redirect may unmap it after our map: an override-redirect D is mapped again.
  if (host.watched.stacking != Stacking::managed) {
    XMapWindow(host.display, host.own.drawing.get());
    host.pending.lowest = host.watched.stacking == Stacking::lowest;
    host.pending.above_desktop = host.watched.stacking == Stacking::above_desktop;
  }
}

void keep_lowest(Host &host) {
  if (host.watched.stacking != Stacking::lowest || !host.own.drawing) {
    return;
  }
  // Restacking D changes no other window, so the ConfigureNotify it causes (on D itself,
  // which is not looked at) can't start a loop with a window manager.
  if (covered_from_below(host)) {
    XLowerWindow(host.display, host.own.drawing.get());
  }
}

void keep_above_desktop(Host &host) {
  if (host.watched.stacking != Stacking::above_desktop || !host.own.drawing ||
      host.icons.mirrors.empty()) {
    return;
  }
  std::vector<Window> children = children_of(host.display, host.root);
  int highest = -1, drawing = -1;
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i] == host.own.drawing.get()) {
      drawing = static_cast<int>(i);
    }
    for (const Mirror &mirror : host.icons.mirrors) {
      if (children[i] == mirror.top) {
        highest = static_cast<int>(i);
      }
    }
  }
  // Only D moves, and the window managers don't restack what they don't manage, so this
  // can't start a loop with them.
  if (highest >= 0 && drawing != highest + 1) {
    XWindowChanges changes = {};
    changes.sibling = children[size_t(highest)];
    changes.stack_mode = Above;
    ForeignScope scope(host.display); // the desktop's frame may be gone since the query
    XConfigureWindow(host.display, host.own.drawing.get(), CWSibling | CWStackMode, &changes);
  }
  // The icon layer directly above D, under every other window.
  bool layer_above = drawing >= 0 && size_t(drawing) + 1 < children.size() &&
                     children[size_t(drawing) + 1] == host.icons.layer.window.get();
  // A D still in a window manager's frame (withdrawn from it just now) comes back on the
  // root with a ReparentNotify, and is placed then.
  if (highest >= 0 && drawing >= 0 &&
      (drawing != highest + 1 || !layer_above || !host.icons.layer.shown)) {
    place_icon_layer(host, host.own.drawing.get());
  }
}

void resize_drawing_window(Host &host) {
  if (!host.own.drawing) {
    return;
  }
  set_size_hints(host);
  XResizeWindow(host.display, host.own.drawing.get(), static_cast<unsigned>(host.width),
                static_cast<unsigned>(host.height));
  resize_icon_layer(host);
}

void drawing_window_reparented(Host &host, Window parent) {
  // A window manager that exits or is replaced (openbox --replace) puts D back on the root,
  // on top of every window: put it back at the bottom, and look again at who manages now.
  if (parent == host.root) {
    XLowerWindow(host.display, host.own.drawing.get());
    host.pending.window_manager = true;
  }
}

} // namespace desktop::x11
