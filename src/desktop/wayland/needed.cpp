// SPDX-License-Identifier: MIT
// --needed on Wayland: the host is always needed there; the line says what the compositor
// offers, asked with a deadline.
#include <cstdio>

#include "desktop/wayland/host.h"
#include "desktop/wayland/wayland.h"

namespace desktop::wayland {

namespace {

// A compositor that hasn't listed its globals within this long is as good as none.
constexpr auto probe_patience = std::chrono::seconds(5);

} // namespace

LayerShell probe_layer_shell() {
  bool reached = false;
  bool offered = offers_layer_shell(reached, Clock::now() + probe_patience);
  return !reached ? LayerShell::unreachable : offered ? LayerShell::offered : LayerShell::missing;
}

int report_needed_on_wayland() {
  bool reached = false;
  bool layer_shell = offers_layer_shell(reached, Clock::now() + probe_patience);
  printf("needed: a Wayland compositor runs on %s: the X root window is not on the screen; %s\n",
         display_shown(),
         !reached      ? "no compositor answers there"
         : layer_shell ? "it offers the layer shell, for the chase as its wallpaper"
                       : "it has no layer shell (zwlr_layer_shell_v1): 'scripts/run --window' "
                         "plays the chase in a window");
  return 0;
}

} // namespace desktop::wayland
