// SPDX-License-Identifier: MIT
// The pursuit cars: one lane each, roof lights flashing red and blue on alternate frames.
#include "scene/mover.h"

Mover cars[settings.pursuer_count];

void reset_car(int i) {
  // The road is half the play band from y = 100, cut into equal lanes. The box keeps inside
  // its lane when a lane is taller than a car; lanes overlap when the band is narrower than a
  // car (the remainder modulo a negative span still lands within 32 - band rows of the lane
  // top); a lane exactly one car tall leaves the car no room to move, so it sits at the top.
  int32_t band = draw_context.play_height / 2 / settings.pursuer_count;
  int32_t span = band - 32;
  Mover &car = cars[i];
  car.x = 100;
  car.y = (span == 0 ? 0 : random_below(span)) + band * i + 100;
  car.dx = settings.speed;
  car.dy = 0;
  car.light_phase = i % 2;
}

void step_car(int i) {
  Mover &car = cars[i];
  erase_old_box(car, car_body);
  car.x += car.dx;
  if (car.x >= draw_context.width) {
    reset_car(i); // a new height in its lane, and the light phase starts over
    car.x = 0;
  }
  car.light_phase = 1 - car.light_phase;
  draw_car(i);
}

void draw_car(int i) {
  const Mover &car = cars[i];
  draw_layer(palette.slot[black_slot], car_body, car.x, car.y);
  draw_layer(palette.slot[white_slot], car_markings, car.x, car.y);
  draw_layer(palette.slot[car.light_phase == 0 ? red_slot : blue_slot], car_light, car.x, car.y);
}
