// SPDX-License-Identifier: MIT
// A host process seen from outside: this machine's name, and a pid checked through /proc.
#include "desktop/host_process.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace desktop {

namespace {

// Drops a trailing " (deleted)" that readlink adds for a replaced binary, then keeps what follows
// the last slash: "/usr/bin/xpursuit-desktop (deleted)" gives "xpursuit-desktop".
std::string base_name(std::string path) {
  const std::string deleted = " (deleted)"; // the binary was rebuilt while it ran
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.erase(path.size() - deleted.size());
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string machine_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is passed, so the zeroed last byte still ends a truncated name.
  if (gethostname(name, sizeof name - 1) != 0) {
    return std::string();
  }
  return name;
}

bool is_host_process(pid_t pid) {
  // Negative pids, 0 and 1 (init) are refused before /proc is read.
  if (pid <= 1) {
    return false;
  }
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string line;
  bool same_user = false;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") == 0) {
      // The first number after "Uid:" is the real user id; an unreadable status file leaves
      // same_user false.
      same_user = std::strtoul(line.c_str() + 4, nullptr, 10) == getuid();
      break;
    }
  }
  if (!same_user) {
    return false;
  }
  char exe[PATH_MAX + 1] = {};
  // readlink writes no terminator, so the string is bounded by the returned length.
  ssize_t length = readlink((proc + "/exe").c_str(), exe, PATH_MAX);
  if (length > 0 && base_name(std::string(exe, size_t(length))) == "xpursuit-desktop") {
    return true;
  }
  // argv[0] is the first NUL-ended field of cmdline.
  std::ifstream cmdline(proc + "/cmdline");
  std::string first;
  std::getline(cmdline, first, '\0');
  return base_name(first) == "xpursuit-desktop";
}

} // namespace desktop
