// SPDX-License-Identifier: MIT
// The host's command line and the choice of back end, shared by the X and Wayland back ends.
#pragma once

#include <cstdio>

enum class Action { run, stop, needed, help, version };

struct Options {
  Action action = Action::run;
  const char *display_name = nullptr; // -display NAME; nullptr means $DISPLAY
};

// Reads the arguments; on a mistake prints "xpursuit-desktop: ..." and a hint to stderr and
// returns false (the caller exits with status 2).
bool parse_command_line(int argc, char **argv, Options &options);
void print_usage(FILE *out);
void print_version(FILE *out);

// Under Wayland the X server's root is not on the screen: says so and returns true, unless
// a display was named explicitly (a nested or remote X server the user means to see).
bool refuse_wayland_session(const Options &options);
