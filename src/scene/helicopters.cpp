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

void step_helicopter(int i) {
  Mover &heli = helicopters[i];
  const SpriteBitmap &box = sprite_bitmaps[heli_right];
  if (heli.x >= 0)
    erase_box(heli.x, heli.y, box.width, box.height);
  heli.x += runaway.dx;
  if (random_below(10) >= 4)
    heli.x += heli.dx;
  if (heli.x < 0)
    heli.x = draw_context.width;
  else if (heli.x > draw_context.width)
    heli.x = 0;
  if (random_below(10) == 9)
    heli.dx = -heli.dx;
  if (random_below(10) >= 4)
    heli.y += heli.dy;
  if (heli.y < 0)
    heli.y = draw_context.play_height;
  else if (heli.y > draw_context.play_height)
    heli.y = 0;
  if (random_below(10) == 9)
    heli.dy = -heli.dy;
  draw_helicopter(i);
}

void draw_helicopter(int i) {
  const Mover &heli = helicopters[i];
  // The picture never turns with the flight direction: odd ones face right, even ones left.
  draw_layer(palette.slot[i], i % 2 == 1 ? heli_right : heli_left, heli.x, heli.y);
}
