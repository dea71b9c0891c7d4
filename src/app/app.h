// SPDX-License-Identifier: MIT
// Control: command line, signals, start-up of the scene and the frame loop.
#pragma once

#include <csignal>

#include "common/standard_descriptors.h"

// ---- Descriptors ------------------------------------------------------------

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no later
// descriptor (the X connection's above all) takes one of them; shared with the host.
using common::open_standard_descriptors;

// ---- Signals ----------------------------------------------------------------

// Set by SIGINT or SIGTERM; the frame loop tests it between frames.
extern volatile sig_atomic_t stop_requested;

// Set once start-up is about to send its first request that shows on the screen; a stop
// before then has nothing to clear and ends the program from the handler.
extern volatile sig_atomic_t screen_touched;

// Prints "Caught Signal [N]" with one write(2) when descriptor 1 takes it at once, else
// drops it; requests a stop unless N is SIGHUP, and exits with status 0 at once on a stop
// while the screen is untouched.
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
