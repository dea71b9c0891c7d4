// SPDX-License-Identifier: MIT
// The patience given to children asked to end: one that keeps working at its end (a
// sanitizer's leak check, a loaded machine) is given more time, up to a limit; one that did
// nothing for a whole patience (stopped, or waiting on a stuck server) is given up on.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "desktop/clock.h"

namespace desktop {

// A patience with no work done in it: then the children are killed.
constexpr Duration idle_end_patience = std::chrono::seconds(5);
// The longest any end may take, busy or not.
constexpr Duration longest_end = std::chrono::seconds(20);

struct EndWatch {
  TimePoint look_at = never;    // the next look at the children's work
  TimePoint give_up_at = never; // the longest end's limit
  long long ticks = -1;         // their CPU time at the last look
};

// Why a look at the children found the patience over.
enum class EndVerdict { waiting, idle, too_long };

// The CPU time `pid` has used so far, in clock ticks (user and system, from /proc); -1 when
// it can't be read (gone, or no /proc).
long long cpu_ticks(pid_t pid);

// A watch over `pids`, asked to end now.
EndWatch watch_end(const std::vector<pid_t> &pids);
// At or after watch.look_at: whether the children are out of patience. While they work,
// the next look is one patience later.
EndVerdict look_at_end(EndWatch &watch, const std::vector<pid_t> &pids);

// How an end out of patience is told: "did nothing for 5 s", "did not end within 20 s".
std::string end_patience_text(EndVerdict verdict);

} // namespace desktop
