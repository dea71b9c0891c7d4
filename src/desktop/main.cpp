// SPDX-License-Identifier: MIT
// xpursuit-desktop: plays xpursuit where the X root window is not what the screen shows,
// over the wallpaper and under every other window.
//
// main reads the options and answers --help and --version, then hands the rest to a back
// end: the X one (x11/) draws in a desktop window of its own on the X server, under
// compositors, icon desktops and screen savers; the Wayland one (wayland/) runs xpursuit on
// a private X server and shows that server's screen as a layer-shell compositor's wallpaper.
// On a Wayland compositor without the layer shell (GNOME's) the X back end plays on the
// session's Xwayland, whose desktop window the compositor keeps under every other window.
// Where Plasma's desktop runs, whose window would cover either at the first click, main
// points to Plasma's wallpaper plugin instead (exit status 2) unless told to play anyway.
// Each back end starts xpursuit as its child (xpursuit_child.h), passes stop signals on
// (signals.h) and exits with its status. Start reading x11/host.cpp or wayland/host.cpp.
#include <cstdio>

#include "common/standard_descriptors.h"
#include "desktop/options.h"
#include "desktop/wayland/wayland.h"
#include "desktop/x11/x11.h"

int main(int argc, char **argv) {
  common::open_standard_descriptors();
  desktop::Options options;
  if (!desktop::parse_command_line(argc, argv, options)) {
    return 2;
  }
  switch (options.action) {
  case desktop::Action::help:
    desktop::print_usage(stdout);
    return 0;
  case desktop::Action::version:
    desktop::print_version(stdout);
    return 0;
  default:
    break;
  }
  if (desktop::refuse_plasma_desktop(options, desktop::plasma_desktop_runs)) {
    return 2;
  }
  if (desktop::wayland_chosen(options)) {
    switch (desktop::choose_wayland_route(options, desktop::wayland::probe_layer_shell)) {
    case desktop::Route::wayland: {
      desktop::wayland::Ending ending = desktop::wayland::wayland_main(options);
      if (!ending.on_xwayland) {
        return ending.status;
      }
      break; // $DISPLAY is the X back end's default
    }
    case desktop::Route::answered:
      return 0;
    case desktop::Route::xwayland:
      break;
    }
  } else if (options.action == desktop::Action::run && desktop::refuse_wayland_session(options)) {
    return 1;
  }
  if (options.each_output && options.action == desktop::Action::run) {
    // An X screen is one picture however many monitors show it: the scene spans it.
    fprintf(stderr, "xpursuit-desktop: --each-output is for Wayland compositors; on an X "
                    "display the scene spans the screen\n");
    return 2;
  }
  return desktop::x11::x11_main(options);
}
