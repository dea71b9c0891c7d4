// SPDX-License-Identifier: MIT
// The nine compiled-in bitmaps and the two drawing primitives every actor uses.
#include "scene/mover.h"

#include "scene/bitmaps/car_body.xbm"
#include "scene/bitmaps/car_light.xbm"
#include "scene/bitmaps/car_markings.xbm"
#include "scene/bitmaps/fan_outline.xbm"
#include "scene/bitmaps/fan_shirt.xbm"
#include "scene/bitmaps/heli_left.xbm"
#include "scene/bitmaps/heli_right.xbm"
#include "scene/bitmaps/runaway_body.xbm"
#include "scene/bitmaps/runaway_detail.xbm"

#define CHECK_XBM_SIZE(name)                                                                       \
  static_assert(sizeof(name##_bits) == name##_height * ((name##_width + 7) / 8),                   \
                #name ".xbm holds a whole 32 x 32 image");                                         \
  static_assert(name##_width == 32 && name##_height == 32, #name ".xbm is 32 x 32");
CHECK_XBM_SIZE(runaway_body)
CHECK_XBM_SIZE(runaway_detail)
CHECK_XBM_SIZE(car_body)
CHECK_XBM_SIZE(car_markings)
CHECK_XBM_SIZE(car_light)
CHECK_XBM_SIZE(heli_right)
CHECK_XBM_SIZE(heli_left)
CHECK_XBM_SIZE(fan_outline)
CHECK_XBM_SIZE(fan_shirt)
#undef CHECK_XBM_SIZE

SpriteBitmap sprite_bitmaps[sprite_count] = {
    {runaway_body_bits, None, runaway_body_width, runaway_body_height},
    {runaway_detail_bits, None, runaway_detail_width, runaway_detail_height},
    {car_body_bits, None, car_body_width, car_body_height},
    {car_markings_bits, None, car_markings_width, car_markings_height},
    {car_light_bits, None, car_light_width, car_light_height},
    {heli_right_bits, None, heli_right_width, heli_right_height},
    {heli_left_bits, None, heli_left_width, heli_left_height},
    {fan_outline_bits, None, fan_outline_width, fan_outline_height},
    {fan_shirt_bits, None, fan_shirt_width, fan_shirt_height},
};

void create_sprite_pixmaps() {
  for (SpriteBitmap &sprite : sprite_bitmaps)
    sprite.pixmap = XCreateBitmapFromData(draw_context.display, draw_context.target,
                                          reinterpret_cast<const char *>(sprite.bits), sprite.width,
                                          sprite.height);
}

// One XChangeGC per layer: Xlib sends a stipple change at once, so setting the three values
// separately would cost the server two GC changes for every layer instead of one.
void draw_layer(unsigned long pixel, SpriteId bitmap, int32_t x, int32_t y) {
  const SpriteBitmap &sprite = sprite_bitmaps[bitmap];
  XGCValues values;
  values.foreground = pixel;
  values.stipple = sprite.pixmap;
  values.ts_x_origin = x; // the bitmap's top-left bit lands on (x, y)
  values.ts_y_origin = y;
  XChangeGC(draw_context.display, draw_context.gc,
            GCForeground | GCStipple | GCTileStipXOrigin | GCTileStipYOrigin, &values);
  XFillRectangle(draw_context.display, draw_context.target, draw_context.gc, x, y,
                 static_cast<unsigned>(sprite.width), static_cast<unsigned>(sprite.height));
}

void erase_box(int32_t x, int32_t y, int32_t width, int32_t height) {
  // No exposures: the frame loop would only discard the Expose events anyway.
  XClearArea(draw_context.display, draw_context.target, x, y, static_cast<unsigned>(width),
             static_cast<unsigned>(height), False);
}

void erase_old_box(const Mover &mover, SpriteId bitmap) {
  const SpriteBitmap &box = sprite_bitmaps[bitmap];
  if (mover.x >= 0)
    erase_box(mover.x, mover.y, box.width, box.height);
}
