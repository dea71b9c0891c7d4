/* SPDX-License-Identifier: MIT */
/* xpursuit-reference: the least client that issues xpursuit's drawing, the benchmark's limit.
 *
 *   xpursuit-reference FRAMES [-delay US] [-crowd-every K] [-measure FROM COUNT] [-rss-at N]...
 *                      [-display NAME]
 *
 * Each frame does what an xpursuit frame does on the wire and nothing more: drain and discard
 * the queued events (XPending, the frame's one flush), then for six cars and six helicopters
 * and one runaway clear the old 32 x 32 box and paint the actor again as stippled layers, one
 * XChangeGC (foreground, stipple, stipple origin) and one XFillRectangle each: 13 ClearArea
 * and 26 fills with their GC changes. Every K-th frame (25 by default, xpursuit's mean rate of
 * 4 in 100) adds 40 spectators, two more layers each, before the runaway. Then it sleeps US
 * microseconds (12500 by default, as xpursuit is built; 0 for callgrind runs). The actors
 * move by fixed steps with no random draws: the motion only has to keep the boxes moving.
 * FRAMES 0 runs until SIGINT or SIGTERM. The callgrind window, the request count and the RSS
 * probes are those of xpursuit-bench, so both are measured by the same yardstick.
 */
#define _POSIX_C_SOURCE 200809L

#include <X11/Xlib.h>
#include <valgrind/callgrind.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tools/proc_status.h"

#include "scene/bitmaps/car_body.xbm"
#include "scene/bitmaps/car_light.xbm"
#include "scene/bitmaps/car_markings.xbm"
#include "scene/bitmaps/fan_outline.xbm"
#include "scene/bitmaps/fan_shirt.xbm"
#include "scene/bitmaps/heli_left.xbm"
#include "scene/bitmaps/heli_right.xbm"
#include "scene/bitmaps/runaway_body.xbm"
#include "scene/bitmaps/runaway_detail.xbm"

enum { RED, WHITE, GREEN, BLUE, BLACK, YELLOW, COLOURS };
enum { BODY, DETAIL, CAR, MARKINGS, LIGHT, HELI_RIGHT, HELI_LEFT, OUTLINE, SHIRT, BITMAPS };
enum { PURSUERS = 6, BOX = 32 };

static Display *display;
static Window target;
static GC gc;
static Pixmap bitmaps[BITMAPS];
static unsigned long pixels[COLOURS];
static int width, play_height;
static volatile sig_atomic_t stop;

struct actor {
  int x, y, dx, dy;
};
static struct actor cars[PURSUERS], helis[PURSUERS], runaway;

static void on_signal(int signal_number) {
  (void)signal_number;
  stop = 1;
}

static void draw_layer(unsigned long pixel, int bitmap, int x, int y) {
  XGCValues values;
  values.foreground = pixel;
  values.stipple = bitmaps[bitmap];
  values.ts_x_origin = x;
  values.ts_y_origin = y;
  XChangeGC(display, gc, GCForeground | GCStipple | GCTileStipXOrigin | GCTileStipYOrigin, &values);
  XFillRectangle(display, target, gc, x, y, BOX, BOX);
}

static void erase_box(int x, int y) {
  XClearArea(display, target, x, y, BOX, BOX, False);
}

/* Kept out of line so that callgrind can tell the crowd frames' extra cost apart. */
static __attribute__((noinline)) void draw_spectators(long call) {
  int lower_base = (play_height + 120) / 2 + 37;
  for (int i = 0; i < 40; ++i) {
    long k = call * 40 + i;
    int x = (int)((k * 613) % width);
    int offset = 5 + (int)((k * 37) % 155);
    int y = i % 2 == 0 ? 37 - offset : lower_base + offset;
    draw_layer(pixels[BLACK], OUTLINE, x, y);
    draw_layer(pixels[k % 5], SHIRT, x, y);
  }
}

static void move(struct actor *a) {
  erase_box(a->x, a->y);
  a->x += a->dx;
  if (a->x >= width)
    a->x = 0;
  a->y += a->dy;
  if (a->y < 0 || a->y > play_height) {
    a->dy = -a->dy;
    a->y += 2 * a->dy;
  }
}

static long frame_count;

static void run_frame(long crowd_every, struct timespec *delay) {
  XEvent event;
  while (XPending(display) > 0)
    XNextEvent(display, &event);
  for (int i = 0; i < PURSUERS; ++i) {
    move(&cars[i]);
    draw_layer(pixels[BLACK], CAR, cars[i].x, cars[i].y);
    draw_layer(pixels[WHITE], MARKINGS, cars[i].x, cars[i].y);
    draw_layer(pixels[(frame_count + i) % 2 == 0 ? BLUE : RED], LIGHT, cars[i].x, cars[i].y);
    move(&helis[i]);
    draw_layer(pixels[i], i % 2 == 1 ? HELI_RIGHT : HELI_LEFT, helis[i].x, helis[i].y);
  }
  move(&runaway);
  if (crowd_every > 0 && frame_count % crowd_every == crowd_every - 1)
    draw_spectators(frame_count / crowd_every);
  draw_layer(pixels[WHITE], BODY, runaway.x, runaway.y);
  draw_layer(pixels[BLACK], DETAIL, runaway.x, runaway.y);
  ++frame_count;
  if (delay->tv_sec > 0 || delay->tv_nsec > 0)
    nanosleep(delay, NULL);
}

static void set_up(const char *display_name) {
  static unsigned char *bits[BITMAPS] = {runaway_body_bits, runaway_detail_bits, car_body_bits,
                                         car_markings_bits, car_light_bits,      heli_right_bits,
                                         heli_left_bits,    fan_outline_bits,    fan_shirt_bits};
  static const char *names[COLOURS] = {"red", "white", "green", "blue", "black", "yellow"};
  display = XOpenDisplay(display_name);
  if (display == NULL) {
    fprintf(stderr, "xpursuit-reference: cannot open display\n");
    exit(1);
  }
  int screen = DefaultScreen(display);
  target = RootWindow(display, screen);
  width = DisplayWidth(display, screen);
  play_height = DisplayHeight(display, screen) - 120;
  for (int b = 0; b < BITMAPS; ++b)
    bitmaps[b] = XCreateBitmapFromData(display, target, (const char *)bits[b], BOX, BOX);
  for (int c = 0; c < COLOURS; ++c) {
    XColor screen_def, exact_def;
    pixels[c] = XAllocNamedColor(display, DefaultColormap(display, screen), names[c], &screen_def,
                                 &exact_def)
                    ? screen_def.pixel
                    : BlackPixel(display, screen);
  }
  gc = XCreateGC(display, target, 0, NULL);
  XSetFillStyle(display, gc, FillStippled);
  int band = play_height / 2 / PURSUERS;
  for (int i = 0; i < PURSUERS; ++i) {
    struct actor car = {100, 100 + band * i + (band > BOX ? (band - BOX) / 2 : 0), 2, 0};
    struct actor heli = {i % 2 == 0 ? 300 : 0, car.y + 5, 3, i % 2 == 0 ? 1 : -1};
    cars[i] = car;
    helis[i] = heli;
  }
  struct actor vehicle = {200, 80 + play_height / 6, 2, 1};
  runaway = vehicle;
  XSelectInput(display, target, ExposureMask | SubstructureNotifyMask);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: %s FRAMES [-delay US] [-crowd-every K] [-measure FROM COUNT] "
            "[-rss-at N]... [-display NAME]\n",
            argv[0]);
    return 2;
  }
  long frames = strtol(argv[1], NULL, 10), delay_us = 12500, crowd_every = 25;
  long from = -1, count = 0, rss_at[8];
  int rss_count = 0;
  const char *display_name = NULL;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "-delay") == 0 && i + 1 < argc)
      delay_us = strtol(argv[++i], NULL, 10);
    else if (strcmp(argv[i], "-crowd-every") == 0 && i + 1 < argc)
      crowd_every = strtol(argv[++i], NULL, 10);
    else if (strcmp(argv[i], "-measure") == 0 && i + 2 < argc) {
      from = strtol(argv[++i], NULL, 10);
      count = strtol(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "-rss-at") == 0 && i + 1 < argc && rss_count < 8)
      rss_at[rss_count++] = strtol(argv[++i], NULL, 10);
    else if (strcmp(argv[i], "-display") == 0 && i + 1 < argc)
      display_name = argv[++i];
  }

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  set_up(display_name);
  struct timespec delay = {delay_us / 1000000, delay_us % 1000000 * 1000L};
  unsigned long window_requests = 0;
  long window_frames = 0, crowd_frames = 0;
  for (long frame = 0; (frames == 0 || frame < frames) && !stop; ++frame) {
    int measured = frame >= from && frame < from + count;
    if (frame == from)
      CALLGRIND_START_INSTRUMENTATION;
    unsigned long first = NextRequest(display);
    run_frame(crowd_every, &delay);
    if (measured) {
      unsigned long issued = NextRequest(display) - first;
      window_requests += issued;
      window_frames += 1;
      crowd_frames += issued >= 65 + 160 ? 1 : 0; /* 160 more requests: 40 spectators */
    }
    if (frame + 1 == from + count)
      CALLGRIND_STOP_INSTRUMENTATION;
    for (int r = 0; r < rss_count; ++r)
      if (frame + 1 == rss_at[r])
        printf("rss %ld %ld KB\n", rss_at[r], proc_status_field("/proc/self/status", "VmRSS"));
  }
  XClearWindow(display, target);
  XCloseDisplay(display);
  printf("window frames %ld requests %lu crowd_frames %ld\n", window_frames, window_requests,
         crowd_frames);
  return 0;
}
