// SPDX-License-Identifier: MIT
// The two crowds of spectators, above the scene and below the road; they only ever grow.
#include <cmath>

#include "scene/mover.h"

void draw_crowd() {
  const int32_t upper_base = 37;
  const int32_t lower_base = (draw_context.play_height + rows_below_play_band) / 2 + 37;
  for (int i = 0; i < 40; ++i) {
    int32_t x = random_below(draw_context.width);
    // exp() of a uniform draw: small offsets are the most frequent, so each crowd is
    // densest at its base (offsets from 5 to 159).
    int32_t u = random_below(100);
    auto offset = static_cast<int32_t>(std::exp(u * 3.5 / 100) * 5);
    int32_t y = i % 2 == 0 ? upper_base - offset : lower_base + offset;
    draw_layer(palette.slot[black_slot], fan_outline, x, y);
    draw_layer(palette.slot[random_below(black_slot + 1)], fan_shirt, x, y); // never yellow
  }
}
