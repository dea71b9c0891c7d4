// SPDX-License-Identifier: MIT
// Display subsystem: the drawing state, the palette and the one graphics context.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "settings.h"

// ---- Drawing state ----------------------------------------------------------

// Rows at the bottom of the screen that the motion rules leave out; the lower crowd and the
// helicopters' boxes still reach into them.
inline constexpr int32_t rows_below_play_band = 120;

struct DrawContext {
  Display *display = nullptr;
  int screen = 0;
  Window target = None;    // virtual root if the window manager has one, else the root
  int32_t width = 0;       // screen width, pixels
  int32_t play_height = 0; // screen height minus rows_below_play_band
  unsigned long black_pixel = 0;
  unsigned long white_pixel = 0;
  GC gc = nullptr; // fill style FillStippled, shared by every layer
};

extern DrawContext draw_context;

// ---- Display target ---------------------------------------------------------

// Connects and picks the target window; on failure prints
// "NAME: cannot connect to X server DISPLAY" and exits with status 1.
DrawContext open_display_target(const char *invocation_name, const char *display_name);

// The window named by the first root child (bottom-most first) whose "__SWM_VROOT" property
// is well-formed, type WINDOW, format 32 and at least one item; else the root.
Window find_target_window(Display *display, int screen);

// Asks for the Expose and substructure-notify events that the frame loop discards.
void select_target_events();

// Discards every queued event. XPending flushes the request buffer first, which makes this
// the one place where a frame's drawing reaches the server.
void discard_pending_events();

// Clears the target to its background and closes the display, which frees the pixmaps, the
// GC and the colours on the server.
void close_display_target();

// ---- Palette and graphics context -------------------------------------------

enum PaletteSlot : int {
  red_slot,
  white_slot,
  green_slot,
  blue_slot,
  black_slot,
  yellow_slot,
  palette_slot_count
};

struct Palette {
  unsigned long slot[palette_slot_count] = {}; // helicopter i wears slot i
  unsigned long background = 0;                // only when the background setting isn't "none"
};

extern Palette palette;

static_assert(settings.pursuer_count >= 1 && settings.pursuer_count <= palette_slot_count,
              "every helicopter needs a palette slot of its own");

// The screen's pixel for a colour name, or fallback_pixel when it can't be had.
unsigned long alloc_color(const char *name, unsigned long fallback_pixel);

// Fills the palette, creates the GC on the target and applies the background setting.
void setup_palette_and_gc();
