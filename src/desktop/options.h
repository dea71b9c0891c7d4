// SPDX-License-Identifier: MIT
// The host's command line and the choice of back end, shared by the X and Wayland back ends.
#pragma once

#include <cstdio>

namespace desktop {

enum class Action { run, stop, needed, help, version };

struct Options {
  Action action = Action::run;
  const char *display_name = nullptr;   // -display NAME; nullptr means $DISPLAY
  const char *wallpaper_file = nullptr; // --wallpaper FILE: the picture under the scene
  bool each_output = false;             // --each-output: on Wayland, a scene per output
};

// Reads the arguments; on a mistake prints "xpursuit-desktop: ..." and a hint to stderr and
// returns false (the caller exits with status 2).
bool parse_command_line(int argc, char **argv, Options &options);
void print_usage(FILE *out);
void print_version(FILE *out);

// The Wayland back end's turn: WAYLAND_DISPLAY is set and no X display was named (-display
// NAME keeps the X back end, for Xwayland or a nested server).
bool wayland_chosen(const Options &options);
// A Wayland session whose WAYLAND_DISPLAY is unset: the X server there (Xwayland) has a root
// that is not on the screen. Says so and returns true, unless a display was named.
bool refuse_wayland_session(const Options &options);

} // namespace desktop
