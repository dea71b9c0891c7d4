// SPDX-License-Identifier: MIT
// Rectangles of screens, outputs and windows, and their clipping: the one type every part of
// the host uses for them.
#pragma once

#include <algorithm>
#include <vector>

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

// Whether `small` lies wholly within `big`.
inline bool inside(const Rect &small, const Rect &big) {
  return intersect(small, big) == small;
}

// The smallest rectangle over both.
inline Rect bounding_box(const Rect &a, const Rect &b) {
  int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  int right = std::max(a.x + a.width, b.x + b.width);
  int bottom = std::max(a.y + a.height, b.y + b.height);
  return {left, top, right - left, bottom - top};
}

// Adds `part` to a list of drawn parts, once: not when one of them holds it already, and in
// place of those it holds (a sprite's erase and its drawing cover one box).
inline void add_part(std::vector<Rect> &parts, const Rect &part) {
  if (std::none_of(parts.begin(), parts.end(), [&](const Rect &p) { return inside(part, p); })) {
    std::erase_if(parts, [&](const Rect &p) { return inside(p, part); });
    parts.push_back(part);
  }
}

} // namespace desktop
