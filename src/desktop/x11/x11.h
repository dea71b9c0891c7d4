// SPDX-License-Identifier: MIT
// The X back end's entry: the host, --stop and --needed on an X server.
#pragma once

#include "desktop/options.h"

namespace desktop::x11 {

// Runs options.action (run, stop or needed) on the X display; returns the exit status.
int x11_main(const Options &options);

} // namespace desktop::x11
