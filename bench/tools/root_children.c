// SPDX-License-Identifier: MIT
// bench-root-children: holds N unmapped root children on $DISPLAY for the start-up benchmark,
// as the popups, tooltips and desktop windows of a busy session would be there.
//
//   bench-root-children N
//
// Prints "ready" once the server has them all, then keeps them until it is killed.
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  long count = argc > 1 ? atol(argv[1]) : 0;
  Display *display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "bench-root-children: cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  for (long i = 0; i < count; ++i)
    XCreateSimpleWindow(display, root, -2, -2, 1, 1, 0, 0, 0);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);
  for (;;)
    pause();
}
