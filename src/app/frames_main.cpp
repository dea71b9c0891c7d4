// SPDX-License-Identifier: MIT
// xpursuit-frames: the program's own start-up and frame function, for exactly N frames.
//
//   xpursuit-frames FRAMES [SEED] [-display NAME]
//
// Seeds the generator with SEED (default: the time), starts up as xpursuit does, runs FRAMES
// frames (fewer if a stop signal arrives), then clears the target and exits 0. Tests and the
// benchmark use it where a run must be repeatable or must end by itself.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/app.h"
#include "display/draw_context.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FRAMES [SEED] [-display NAME]\n", argv[0]);
    return 2;
  }
  long frames = strtol(argv[1], nullptr, 10);
  bool seeded = argc > 2 && argv[2][0] != '-';
  srand(seeded ? static_cast<unsigned>(strtoul(argv[2], nullptr, 10))
               : static_cast<unsigned>(time(nullptr)));
  install_signal_handlers();
  set_up(argv[0], scan_command_line(argc, argv));
  for (long frame = 0; frame < frames && stop_requested == 0; ++frame)
    run_frame();
  close_display_target();
  return 0;
}
