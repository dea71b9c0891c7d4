// SPDX-License-Identifier: MIT
// The shared core's process headers at once, for a back end that has no namespace of its
// own yet: each concern has its header (signals.h, spawn.h, xpursuit_child.h,
// and host_process.h); this one goes with its last includer.
#pragma once

#include "desktop/clock.h"
#include "desktop/host_process.h"
#include "desktop/signals.h"
#include "desktop/spawn.h"
#include "desktop/xpursuit_child.h"

// The back end's names are global: the shared core's are seen from there as before.
using namespace desktop;

namespace desktop {

// Milliseconds on the host's clock (clock.h), for the Wayland back end's deadlines until
// they are TimePoints too.
inline long long now_ms() {
  return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

} // namespace desktop
