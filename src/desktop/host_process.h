// SPDX-License-Identifier: MIT
// A host process seen from outside, as --stop checks one before signalling it: its machine
// and whether a pid is an xpursuit-desktop of this user.
#pragma once

#include <sys/types.h>

#include <string>

namespace desktop {

// gethostname, "" when it fails.
std::string machine_name();
// Whether `pid` is an xpursuit-desktop of this user: its real user id is ours, and its
// binary or its first argument (under a wrapper such as valgrind) is named so.
bool is_host_process(pid_t pid);

} // namespace desktop
