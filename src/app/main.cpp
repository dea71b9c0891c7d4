// SPDX-License-Identifier: MIT
// xpursuit: a pursuit scene played on the X desktop background until SIGINT or SIGTERM.
//
// Start-up: seed the generator, install the signal handlers, read "-display", open the
// display and find the target (root or virtual root), upload the sprites, allocate the
// palette and the GC, paint the first crowd and place the actors, select the events that
// the frames discard. Each frame discards those events (flushing the last frame's
// drawing), steps car i and helicopter i for every i, then the runaway, and sleeps
// 12.5 ms. A stop signal lets the frame finish; the target is cleared and the display
// closed, with exit status 0.
#include <cstdlib>
#include <ctime>

#include "app/app.h"
#include "display/draw_context.h"

int main(int argc, char **argv) {
  open_standard_descriptors(); // before anything can open a descriptor
  const char *invocation_name = argc > 0 ? argv[0] : "xpursuit";
  srand(static_cast<unsigned>(time(nullptr)));
  install_signal_handlers();
  const char *display_name = scan_command_line(argc, argv);

  set_up(invocation_name, display_name);
  run_frames();
  close_display_target();
  return 0;
}
