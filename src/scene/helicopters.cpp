// SPDX-License-Identifier: MIT
// The helicopters: one colour each, drifting with the runaway, wrapping at every edge.
#include "scene/mover.h"

Mover helicopters[settings.pursuer_count];

void init_helicopter(int i) {
  Mover &heli = helicopters[i];
  heli.x = i % 2 == 0 ? 300 : 0;
  heli.y = cars[i].y + 5; // the car has just been placed
  heli.dx = settings.speed;
  heli.dy = 1;
}

// One axis of the drift: a step of its own six times in ten, across either edge of
// [0, limit] to the other, and a turn one time in ten.
static void drift(int32_t &position, int32_t &step, int32_t limit) {
  if (random_below(10) >= 4)
    position += step;
  if (position < 0)
    position = limit;
  else if (position > limit)
    position = 0;
  if (random_below(10) == 9)
    step = -step;
}

void step_helicopter(int i) {
  Mover &heli = helicopters[i];
  erase_old_box(heli, heli_right);
  heli.x += runaway.dx;
  drift(heli.x, heli.dx, draw_context.width);
  drift(heli.y, heli.dy, draw_context.play_height);
  draw_helicopter(i);
}

void draw_helicopter(int i) {
  const Mover &heli = helicopters[i];
  // The picture never turns with the flight direction: odd ones face right, even ones left.
  draw_layer(palette.slot[i], i % 2 == 1 ? heli_right : heli_left, heli.x, heli.y);
}
