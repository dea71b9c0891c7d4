// SPDX-License-Identifier: MIT
// Rectangles of screens, outputs and windows, and their clipping: the one type every part of
// the host uses for them.
#pragma once

#include <algorithm>

namespace desktop {

// A rectangle in pixels; empty when either side is 0 or less.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect &) const = default;
};

// The part of `a` that lies in `b`; empty (all zero) when they don't meet.
inline Rect intersect(const Rect &a, const Rect &b) {
  int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  int right = std::min(a.x + a.width, b.x + b.width);
  int bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) {
    return {};
  }
  return {left, top, right - left, bottom - top};
}

} // namespace desktop
