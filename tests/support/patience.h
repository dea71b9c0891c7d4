// SPDX-License-Identifier: MIT
// One scale for every wait in the tests, so that a loaded machine needs one knob.
#pragma once

#include <chrono>

namespace xtest {

// base multiplied by XPURSUIT_TEST_TIME_SCALE (a positive number, 1 when unset or not a
// number): every timeout and deadline in the tests goes through here.
std::chrono::milliseconds patience(std::chrono::milliseconds base);

} // namespace xtest
