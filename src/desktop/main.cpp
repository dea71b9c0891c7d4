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
// Each back end starts xpursuit as its child (child.h), passes stop signals on and exits
// with its status. Start reading x11/host.cpp or wayland/host.cpp.
#include <cstdio>

#include "desktop/child.h"
#include "desktop/options.h"
#include "desktop/wayland/host.h"
#include "desktop/wayland/wayland.h"
#include "desktop/x11/x11.h"

namespace {

LayerShell probe_layer_shell() {
  bool reached = false;
  bool offered = offers_layer_shell(reached);
  return !reached ? LayerShell::unreachable : offered ? LayerShell::offered : LayerShell::missing;
}

} // namespace

int main(int argc, char **argv) {
  reopen_standard_descriptors();
  Options options;
  if (!parse_command_line(argc, argv, options)) {
    return 2;
  }
  switch (options.action) {
  case Action::help:
    print_usage(stdout);
    return 0;
  case Action::version:
    print_version(stdout);
    return 0;
  default:
    break;
  }
  if (wayland_chosen(options)) {
    switch (choose_wayland_route(options, probe_layer_shell)) {
    case Route::wayland:
      return wayland_main(options);
    case Route::refused:
      return 1;
    case Route::answered:
      return 0;
    case Route::xwayland:
      break; // $DISPLAY is the X back end's default
    }
  } else if (options.action == Action::run && refuse_wayland_session(options)) {
    return 1;
  }
  if (options.each_output && options.action == Action::run) {
    // An X screen is one picture however many monitors show it: the scene spans it.
    fprintf(stderr, "xpursuit-desktop: --each-output is for Wayland compositors; on an X "
                    "display the scene spans the screen\n");
    return 2;
  }
  return x11_main(options);
}
