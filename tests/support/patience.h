// SPDX-License-Identifier: MIT
// One scale for every wait in the tests, so that a loaded machine needs one knob: the
// poll that waits for a condition, and the pause between looks at what must last.
#pragma once

#include <chrono>
#include <functional>

namespace xtest {

using namespace std::chrono_literals;

// base multiplied by XPURSUIT_TEST_TIME_SCALE (a positive number, 1 when unset or not a
// number). Every wait is scaled here exactly once: the helpers that take a timeout
// (eventually, Process::wait and wait_for_stdout, run, wait_for_handlers, DesktopSession::run,
// SilentDisplay::wait_for_client) scale it themselves, so their callers pass base values;
// only code that sets a deadline or a sleep of its own calls this.
std::chrono::milliseconds patience(std::chrono::milliseconds base);

// Polls every `interval` until the condition holds; false if it never did within the timeout.
// The timeout is a deadline, not a delay: it costs nothing when the condition comes at once,
// so it is set for a machine running two suites at once.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 10s,
                std::chrono::microseconds interval = 10ms);

// Sleeps for `base` scaled: the interval between looks at something that must hold over a
// while (the scene keeps moving, the icons stay on top, the memory stays flat under a
// flood). A loaded machine runs what is watched slower, and watches it as much longer.
// Waiting for something to happen is eventually's, never this.
void pause_for(std::chrono::milliseconds base);

} // namespace xtest
