// Control: command line, signals, start-up of the scene and the frame loop.
#pragma once

#include <csignal>

// ---- Signals ----------------------------------------------------------------

// Set by SIGINT or SIGTERM; the frame loop tests it between frames.
extern volatile sig_atomic_t stop_requested;

// Prints "Caught Signal [N]" with one write(2); requests a stop unless N is SIGHUP.
void on_signal(int signal_number);

// Installs on_signal for SIGINT, SIGHUP and SIGTERM, to stay for every delivery, and
// ignores SIGPIPE so that a lost server reaches Xlib's I/O error handler.
void install_signal_handlers();

// ---- Command line -----------------------------------------------------------

// The value of the last "-display" option, or null for the default display.
const char *scan_command_line(int argc, char **argv);

// ---- Start-up, frames and stop -----------------------------------------------

// Opens the display target (or exits with status 1), uploads the sprites, sets up the
// palette and GC, starts the scene and selects the events that frames discard.
void set_up(const char *invocation_name, const char *display_name);

// Paints the first crowd and places every car, helicopter and the runaway.
void start_scene();

// One frame: discard events (and flush the last frame), step every actor, sleep.
void run_frame();

// Runs frames until stop_requested is set.
void run_frames();
