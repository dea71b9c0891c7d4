// SPDX-License-Identifier: MIT
// "__SWM_VROOT" properties as window managers set them, well-formed or not.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace xtest {

// A property's type, its format (8, 16 or 32) and how many items of that format it holds.
struct VrootShape {
  Atom type = XA_WINDOW;
  int format = 32;
  int items = 1;
};

// Sets "__SWM_VROOT" on `carrier` in the given shape (by default one WINDOW item, as a window
// manager does). The items spell `named`'s id low part first: one 32-bit item holds it whole,
// 16-bit halves and bytes in turn, so that a reader joining small items into an id would find
// it. Later 32-bit items hold `later`; later small items are zero.
void set_vroot_property(Display *display, Window carrier, Window named, VrootShape shape = {},
                        Window later = 0);

// ---- The shapes a property can have, and which of them name the target -------------

struct PropertyCase {
  const char *name;
  VrootShape shape;
  // The id the items spell. A real, mapped window by default, so that misreading data of
  // another format or type would find it and paint there.
  enum Names { mapped_window, destroyed_window, window_zero } names;
  // Whether the lookup takes the id the items spell (even one that is no window, which then
  // ends the program with an X error); otherwise it passes the property over.
  bool names_target;
};

// One table for the in-process lookup and for the running program.
const std::vector<PropertyCase> &property_cases();

} // namespace xtest
