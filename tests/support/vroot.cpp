// SPDX-License-Identifier: MIT
// Writing "__SWM_VROOT" properties of any type, format and length.
#include "support/vroot.h"

#include <cstdint>
#include <vector>

namespace xtest {

void set_vroot_property(Display *display, Window carrier, Window named, VrootShape shape,
                        Window later) {
  Atom vroot = XInternAtom(display, "__SWM_VROOT", False);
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
    std::vector<short> items(count, 0);
    for (size_t i = 0; i < items.size() && i < 2; ++i)
      items[i] = static_cast<short>(id >> (16 * i));
    XChangeProperty(display, carrier, vroot, shape.type, 16, PropModeReplace,
                    reinterpret_cast<unsigned char *>(items.data()), shape.items);
  } else {
    std::vector<unsigned char> items(count, 0);
    for (size_t i = 0; i < items.size() && i < 4; ++i)
      items[i] = static_cast<unsigned char>(id >> (8 * i));
    XChangeProperty(display, carrier, vroot, shape.type, 8, PropModeReplace, items.data(),
                    shape.items);
  }
}

} // namespace xtest
