// SPDX-License-Identifier: MIT
// Control flow of xpursuit: signals, the command line, scene start-up and the frame loop.
#include "app/app.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "display/draw_context.h"
#include "scene/mover.h"

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t screen_touched = 0;

// Runs asynchronously: only poll(2), write(2), _exit(2) and the flags, nothing of stdio or
// Xlib. It never waits: a full pipe or a terminal held by ^S must neither stop the frames
// nor keep a stop signal from stopping the program.
void on_signal(int signal_number) {
  int saved_errno = errno;
  if (signal_number != SIGHUP)
    stop_requested = 1;
  char line[32] = "Caught Signal [";
  size_t length = strlen(line);
  char digits[12];
  size_t digit_count = 0;
  auto value = static_cast<unsigned>(signal_number); // signal numbers are positive
  do {
    digits[digit_count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (digit_count > 0)
    line[length++] = digits[--digit_count];
  line[length++] = ']';
  line[length++] = '\n';
  // A line that descriptor 1 can't take at once is dropped.
  pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
    ssize_t written = write(STDOUT_FILENO, line, length);
    (void)written; // nowhere to report a failed write from here
  }
  // Until start-up has sent something that shows, there is nothing to clear, and the main
  // flow may be waiting for a server that never answers: leave from here.
  if (signal_number != SIGHUP && screen_touched == 0)
    _exit(0);
  errno = saved_errno;
}

void install_signal_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Restarting keeps Xlib's reads and writes whole; the frame's sleep is never restarted,
  // so a stop signal still cuts it short.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // Xlib writes with writev: a server that dies between its last read and the next write
  // would end the process by SIGPIPE, silently. Ignored, the write fails and Xlib's I/O
  // error handler reports the lost connection as it does otherwise.
  signal(SIGPIPE, SIG_IGN);
}

const char *scan_command_line(int argc, char **argv) {
  const char *display_name = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-display") == 0) {
      // A trailing "-display" has no value: back to the default display.
      display_name = i + 1 < argc ? argv[i + 1] : nullptr;
      ++i;
    }
  }
  return display_name;
}

void start_scene() {
  draw_crowd();
  for (int i = 0; i < settings.pursuer_count; ++i) {
    reset_car(i);
    init_helicopter(i); // starts below the car just placed
  }
  init_runaway();
}

void set_up(const char *invocation_name, const char *display_name) {
  draw_context = open_display_target(invocation_name, display_name);
  create_sprite_pixmaps(); // off screen: nothing shows yet
  screen_touched = 1;      // the background and the first crowd come next
  std::atomic_signal_fence(std::memory_order_seq_cst); // set before any request below is made
  setup_palette_and_gc();
  start_scene();
  select_target_events();
}

void run_frame() {
  discard_pending_events();
  // Interleaved, so car i+1 covers helicopter i, which covers car i.
  for (int i = 0; i < settings.pursuer_count; ++i) {
    step_car(i);
    step_helicopter(i);
  }
  step_runaway(); // last: nothing covers the runaway
  if constexpr (settings.frame_delay_us > 0) {
    // Not shortened by the frame's own time; a signal ends it early.
    timespec delay = {settings.frame_delay_us / 1000000, settings.frame_delay_us % 1000000 * 1000L};
    nanosleep(&delay, nullptr);
  }
}

void run_frames() {
  while (stop_requested == 0)
    run_frame();
}
