// SPDX-License-Identifier: MIT
// Chase scene: motion records, sprite bitmaps, drawing primitives and the actors' rules.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <cstdlib>

#include "display/draw_context.h"

// ---- Motion -----------------------------------------------------------------

// One actor's 32 x 32 box (top-left corner, window pixels) and its step per frame.
struct Mover {
  int32_t x = 0;
  int32_t y = 0;
  int32_t dx = 0;
  int32_t dy = 0;
  int32_t light_phase = 0; // cars only: 0 paints the roof light red, 1 blue
};

// rand() modulo n, the remainder of truncating division; n must not be 0.
inline int32_t random_below(int32_t n) {
  return rand() % n;
}

// ---- Sprite bitmaps and layered drawing ---------------------------------------

enum SpriteId : int {
  runaway_body,
  runaway_detail,
  car_body,
  car_markings,
  car_light,
  heli_right,
  heli_left,
  fan_outline,
  fan_shirt,
  sprite_count
};

struct SpriteBitmap {
  unsigned char *bits; // XBM layout: 4 bytes a row, least significant bit leftmost
  Pixmap pixmap;       // depth-1 server copy of bits, made at start-up
  int32_t width;
  int32_t height;
};

extern SpriteBitmap sprite_bitmaps[sprite_count];

// Uploads the nine bitmaps to the server, on the target window's screen.
void create_sprite_pixmaps();

// Paints the set bits of a bitmap in pixel, its top-left corner at (x, y).
void draw_layer(unsigned long pixel, SpriteId bitmap, int32_t x, int32_t y);

// Clears a rectangle of the target to its background, whoever painted there.
void erase_box(int32_t x, int32_t y, int32_t width, int32_t height);

// The first step of every actor: erases the box of the bitmap's size where the mover was
// last painted, unless that box starts left of the window.
void erase_old_box(const Mover &mover, SpriteId bitmap);

// ---- Crowd ------------------------------------------------------------------

// Adds 20 spectators to the crowd at the top and 20 to the crowd below the road.
void draw_crowd();

// ---- Runaway vehicle --------------------------------------------------------

extern Mover runaway; // light_phase unused

void init_runaway();
void step_runaway();
void draw_runaway();

// ---- Pursuit cars -----------------------------------------------------------

extern Mover cars[settings.pursuer_count];

void reset_car(int i);
void step_car(int i);
void draw_car(int i);

// ---- Helicopters ------------------------------------------------------------

extern Mover helicopters[settings.pursuer_count]; // light_phase unused

void init_helicopter(int i);
void step_helicopter(int i);
void draw_helicopter(int i);
