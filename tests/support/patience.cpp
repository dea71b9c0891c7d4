// SPDX-License-Identifier: MIT
// The time scale of the tests' waits, read once from the environment, and the poll.
#include "support/patience.h"

#include <cstdlib>
#include <thread>

namespace xtest {

namespace {

// Reads the scale from the environment; anything that is not wholly a number, such as "2x", and
// any value at or below 0 or above 1000 gives 1.
double time_scale() {
  const char *text = getenv("XPURSUIT_TEST_TIME_SCALE");
  if (text == nullptr)
    return 1.0;
  char *end = nullptr;
  double scale = strtod(text, &end);
  return end != text && *end == '\0' && scale > 0 && scale <= 1000 ? scale : 1.0;
}

} // namespace

std::chrono::milliseconds patience(std::chrono::milliseconds base) {
  // The environment is read on the first call only. The cast truncates: 15 ms at a scale of 0.5 is
  // 7 ms.
  static const double scale = time_scale();
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(base.count()) * scale));
}

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout,
                std::chrono::microseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + patience(timeout);
  // The condition is checked before the deadline, so a condition that already holds costs no
  // sleep, and each sleep is followed by one more look.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

void pause_for(std::chrono::milliseconds base) {
  std::this_thread::sleep_for(patience(base));
}

} // namespace xtest
