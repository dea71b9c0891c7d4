// SPDX-License-Identifier: MIT
// Writing "__SWM_VROOT" properties of any type, format and length.
#include "support/vroot.h"

#include <cstdint>
#include <vector>

namespace xtest {

void set_vroot_property(Display *display, Window carrier, Window named, VrootShape shape,
                        Window later) {
  Atom vroot = XInternAtom(display, "__SWM_VROOT", False);
  // The id is taken as 32 bits, and the small formats below split those same 32 bits.
  auto id = static_cast<uint32_t>(named);
  auto count = static_cast<size_t>(shape.items);
  if (shape.format == 32) {
    // Xlib takes format-32 data as longs.
    std::vector<long> items(count, static_cast<long>(later));
    if (!items.empty())
      items[0] = static_cast<long>(id);
    XChangeProperty(display, carrier, vroot, shape.type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(items.data()), shape.items);
  } else if (shape.format == 16) {
    // Example: an id of 0x00400005 in four 16-bit items becomes 0x0005, 0x0040, 0, 0; the loop
    // stops at two because two halves hold all 32 bits.
    std::vector<short> items(count, 0);
    for (size_t i = 0; i < items.size() && i < 2; ++i)
      items[i] = static_cast<short>(id >> (16 * i));
    XChangeProperty(display, carrier, vroot, shape.type, 16, PropModeReplace,
                    reinterpret_cast<unsigned char *>(items.data()), shape.items);
  } else {
    // Any format other than 32 or 16 lands here and is written as format 8, up to four bytes of
    // the id low first, the rest zero.
    std::vector<unsigned char> items(count, 0);
    for (size_t i = 0; i < items.size() && i < 4; ++i)
      items[i] = static_cast<unsigned char>(id >> (8 * i));
    // The count passed is `shape.items`, which is also the size of each vector built above, so the
    // server reads exactly the items filled in.
    XChangeProperty(display, carrier, vroot, shape.type, 8, PropModeReplace, items.data(),
                    shape.items);
  }
}

const std::vector<PropertyCase> &property_cases() {
  // A function-local static is built once, on the first call, and every caller gets the same
  // table.
  static const std::vector<PropertyCase> cases = {
      {"window32_one_item", {XA_WINDOW, 32, 1}, PropertyCase::mapped_window, true},
      {"window32_two_items", {XA_WINDOW, 32, 2}, PropertyCase::mapped_window, true},
      {"window32_three_items", {XA_WINDOW, 32, 3}, PropertyCase::mapped_window, true},
      {"window32_no_item", {XA_WINDOW, 32, 0}, PropertyCase::mapped_window, false},
      {"window16_no_item", {XA_WINDOW, 16, 0}, PropertyCase::mapped_window, false},
      {"window16_one_item", {XA_WINDOW, 16, 1}, PropertyCase::mapped_window, false},
      {"window16_two_items", {XA_WINDOW, 16, 2}, PropertyCase::mapped_window, false},
      {"window16_three_items", {XA_WINDOW, 16, 3}, PropertyCase::mapped_window, false},
      {"window8_no_item", {XA_WINDOW, 8, 0}, PropertyCase::mapped_window, false},
      {"window8_one_item", {XA_WINDOW, 8, 1}, PropertyCase::mapped_window, false},
      {"window8_two_items", {XA_WINDOW, 8, 2}, PropertyCase::mapped_window, false},
      {"window8_three_items", {XA_WINDOW, 8, 3}, PropertyCase::mapped_window, false},
      {"window8_four_items", {XA_WINDOW, 8, 4}, PropertyCase::mapped_window, false},
      {"cardinal32", {XA_CARDINAL, 32, 1}, PropertyCase::mapped_window, false},
      {"string8", {XA_STRING, 8, 3}, PropertyCase::mapped_window, false},
      {"string8_four_items", {XA_STRING, 8, 4}, PropertyCase::mapped_window, false},
      {"window32_destroyed_window", {XA_WINDOW, 32, 1}, PropertyCase::destroyed_window, true},
      {"window32_window_zero", {XA_WINDOW, 32, 1}, PropertyCase::window_zero, true},
  };
  return cases;
}

} // namespace xtest
