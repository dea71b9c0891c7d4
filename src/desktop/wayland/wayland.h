// SPDX-License-Identifier: MIT
// The Wayland back end's entry: the host, --stop and --needed on a Wayland compositor.
#pragma once

#include "desktop/options.h"

namespace desktop::wayland {

// How the back end ended: with an exit status, or with the scene handed to the X back end on
// the session's X server (Xwayland), where a compositor without the layer shell (GNOME's)
// keeps an X desktop window under every other window.
struct Ending {
  int status = 0;
  bool on_xwayland = false;
};

// Runs options.action (run, stop or needed) on $WAYLAND_DISPLAY.
Ending wayland_main(const Options &options);
// Whether the compositor on $WAYLAND_DISPLAY offers the layer shell, asked with a deadline.
LayerShell probe_layer_shell();

} // namespace desktop::wayland
