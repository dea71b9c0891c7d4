// SPDX-License-Identifier: MIT
// The white runaway vehicle: steady to the right, wandering up and down, always on top.
#include "scene/mover.h"

Mover runaway;

void init_runaway() {
  // Screens 118 to 122 pixels high leave a start band of no rows; the vehicle then starts
  // on the band's first row instead of taking a remainder modulo zero.
  int32_t start_rows = draw_context.play_height / 3;
  runaway.x = 200;
  runaway.y = (start_rows == 0 ? 0 : random_below(start_rows)) + 80;
  runaway.dx = settings.speed;
  runaway.dy = 1;
}

void step_runaway() {
  erase_old_box(runaway, runaway_body);
  runaway.x += runaway.dx;
  if (random_below(10) >= 4)
    runaway.y += runaway.dy;
  if (runaway.y < 0) // no bound below: it may wander off the bottom until it turns
    runaway.y = 0;
  if (random_below(100) >= 81)
    runaway.dy = -runaway.dy;
  if (random_below(100) >= 96)
    draw_crowd(); // before the vehicle, which stays on top of the newcomers
  if (runaway.x >= draw_context.width)
    runaway.x = 0;
  draw_runaway();
}

void draw_runaway() {
  draw_layer(palette.slot[white_slot], runaway_body, runaway.x, runaway.y);
  draw_layer(palette.slot[black_slot], runaway_detail, runaway.x, runaway.y);
}
