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
  bool ignore_plasma = false;           // --ignore-plasma: play where Plasma's desktop runs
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

// Whether Plasma's desktop runs in this session: org.kde.plasmashell has an owner on the
// session bus, asked with a deadline (no bus, or no answer in time: false). session_bus.cpp.
bool plasma_desktop_runs();
// Plasma's desktop window lies in kwin's layer of the host's own scene (a layer-shell
// wallpaper, an X desktop window) and covers it at the first click on the desktop: for a
// run on the session's desktop (no -display, no XSCREENSAVER_WINDOW) where `plasma_runs`
// says it runs, and without --ignore-plasma, says so and how to choose the plugin's
// wallpaper type instead, and returns true (the caller exits with status 2).
bool refuse_plasma_desktop(const Options &options, bool (*plasma_runs)());

// What the compositor on $WAYLAND_DISPLAY answered when asked for the layer shell.
enum class LayerShell { offered, missing, unreachable };

// Where options.action goes once the Wayland back end was chosen by the environment: the
// compositor's wallpaper, the X back end on the session's X server (a compositor without
// the layer shell, such as GNOME's, which keeps an X desktop window under every other one
// through Xwayland), or nowhere (--needed already answered).
enum class Route { wayland, xwayland, answered };
// Asks `probe` only for stop and needed (a run asks the compositor itself, once its stop
// signals are served: take_xwayland_route), and answers --needed there itself.
Route choose_wayland_route(const Options &options, LayerShell (*probe)());
// The compositor has no layer shell: says on stderr which way the scene goes instead, and
// whether that is the session's X server (false: none, both routes named).
bool take_xwayland_route();

} // namespace desktop
