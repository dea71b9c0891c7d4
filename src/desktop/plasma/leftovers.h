// SPDX-License-Identifier: MIT
// What a plasmashell killed outright leaves of its scenes (their private directories; Xvfb
// and xpursuit die with it) and its clearing by the next one: a lock file per process.
#pragma once

#include <string>
#include <vector>

namespace desktop::plasma {

// Notes a private directory a scene of this process holds from now on, or holds no longer,
// in the process's lock file, `xpursuit-plasma-PID.lock` beside them, which the process
// holds locked (flock) while it lives. The first call also clears what every dead
// process's lock lists: a lock nobody holds is a process gone, whatever its pid names now.
void hold_directory(const std::string &directory);
void release_directory(const std::string &directory);

} // namespace desktop::plasma
