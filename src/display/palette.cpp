// SPDX-License-Identifier: MIT
// Named colours to pixels, the one graphics context, and the optional background.
#include <cstring>

#include "display/draw_context.h"

Palette palette;

unsigned long alloc_color(const char *name, unsigned long fallback_pixel) {
  Colormap colormap = DefaultColormap(draw_context.display, draw_context.screen);
  XColor screen_def, exact_def;
  // The screen definition is the closest colour the visual can show; that is the one painted.
  if (XAllocNamedColor(draw_context.display, colormap, name, &screen_def, &exact_def))
    return screen_def.pixel;
  return fallback_pixel;
}

void setup_palette_and_gc() {
  const char *names[palette_slot_count] = {settings.red,  settings.white, settings.green,
                                           settings.blue, settings.black, settings.yellow};
  for (int slot = 0; slot < palette_slot_count; ++slot) {
    unsigned long fallback =
        slot == yellow_slot ? draw_context.white_pixel : draw_context.black_pixel;
    palette.slot[slot] = alloc_color(names[slot], fallback);
  }

  // Every other GC value keeps its default, ClipByChildren among them: the scene shows only
  // where the desktop itself is visible, never over other clients' windows.
  draw_context.gc = XCreateGC(draw_context.display, draw_context.target, 0, nullptr);
  XSetForeground(draw_context.display, draw_context.gc, palette.slot[black_slot]);
  XSetFillStyle(draw_context.display, draw_context.gc, FillStippled);

  if (strcmp(settings.background, "none") != 0) {
    palette.background = alloc_color(settings.background, draw_context.white_pixel);
    XSetWindowBackground(draw_context.display, draw_context.target, palette.background);
    XClearWindow(draw_context.display, draw_context.target);
    XFlush(draw_context.display);
  }
}
