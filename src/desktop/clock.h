// SPDX-License-Identifier: MIT
// The host's one clock (CLOCK_MONOTONIC, which a change of the wall clock never moves) and
// the deadlines of its waits.
#pragma once

#include <chrono>
#include <thread>

namespace desktop {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using std::chrono::milliseconds;

// A moment that never comes, for "no deadline".
constexpr TimePoint never = TimePoint::max();

// Milliseconds from now until `deadline` for poll(2): 0 once it has passed, -1 for never,
// rounded up so that a wake-up is never early.
inline int poll_timeout_until(TimePoint deadline) {
  if (deadline == never) {
    return -1;
  }
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 1000000 ? 1000000 : int(left);
}

// Checks `done` every `step` until it holds or `patience` has passed; whether it held.
template <typename Done>
bool wait_until(Done done, Duration patience, Duration step = milliseconds(10)) {
  TimePoint deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(step);
  }
  return true;
}

} // namespace desktop
