// SPDX-License-Identifier: MIT
// The Wayland back end's entry: the host, --stop and --needed on a Wayland compositor.
#pragma once

#include "desktop/options.h"

namespace desktop::wayland {

// Runs options.action (run, stop or needed) on $WAYLAND_DISPLAY; returns the exit status.
int wayland_main(const Options &options);

} // namespace desktop::wayland
