// SPDX-License-Identifier: MIT
// Helpers for tests of the running program: its stdout lines, its signal handlers, its painting.
#pragma once

// Xlib's macros (None, Bool, Status) would break GoogleTest's headers: Xlib comes second.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "support/patience.h"
#include "support/process.h"

namespace xtest {

// Every timeout below is a base value that patience() scales (support/patience.h).

// The line the program prints on stdout for each signal it catches.
std::string caught_signal_line(int signal_number);

// The bit of a signal in the masks below.
constexpr unsigned long long signal_bit(int signal_number) {
  return 1ULL << (signal_number - 1);
}

// A signal set the kernel shows for a process in /proc ("SigCgt" caught, "SigIgn" ignored),
// or nothing once the process is gone.
std::optional<unsigned long long> signal_mask(pid_t pid, const std::string &field);

// Waits until the kernel shows the program catching SIGHUP, SIGINT and SIGTERM (the test
// process that forks it catches none of them); false if the program ended first or never
// did. A signal sent before then takes its default action, which no program can prevent.
bool wait_for_handlers(Process &program, std::chrono::milliseconds timeout = 10s);

// Something other than `background` shows in (x, y, width, height) of the drawable, clipped
// to it.
bool painted(Display *display, Drawable drawable, unsigned long background, int x = 0, int y = 0,
             int width = 1 << 15, int height = 1 << 15);

// Waits up to 10 s until the program has painted something other than `background` in (x, y,
// width, height) of the drawable; false if it never did. Gives up early once the program
// has ended.
bool paints(Process &program, Display *display, Drawable drawable, unsigned long background,
            int x = 0, int y = 0, int width = 1 << 15, int height = 1 << 15);

// The scene goes on: within 10 s the drawable's pixels change from what they are now.
bool keeps_animating(Display *display, Drawable drawable);

// The program exited with status 0, having printed exactly `expected_out` on stdout and
// nothing on stderr; a failure describes the run.
testing::AssertionResult ended_cleanly(const ProcessResult &result,
                                       const std::string &expected_out);

} // namespace xtest
