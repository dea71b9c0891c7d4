// SPDX-License-Identifier: MIT
// xpursuit as a host's child: found beside the host or where it is installed, started,
// stopped.
#include "desktop/xpursuit_child.h"

#include <signal.h>
#include <unistd.h>

#include <climits>

#include "desktop/spawn.h"
#include "host_settings.h"

namespace desktop {

namespace {

bool is_executable(const std::string &path) {
  return access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string find_program() {
  char self[PATH_MAX + 1] = {};
  ssize_t length = readlink("/proc/self/exe", self, PATH_MAX);
  if (length > 0) {
    std::string directory(self, static_cast<size_t>(length));
    directory.erase(directory.rfind('/') + 1);
    if (is_executable(directory + "xpursuit")) {
      return directory + "xpursuit";
    }
  }
  std::string installed = std::string(XPURSUIT_PROGRAM_DIR) + "/xpursuit";
  return is_executable(installed) ? installed : std::string();
}

bool start_xpursuit(Child &child, const std::string &display_name,
                    const std::vector<std::string> &environment) {
  // Killed outright when the host dies: the window it paints on died with the host's
  // connection, and a stop signal would have it clear that window and report the error
  // (blocking for ever on a full standard error); one the host stopped (SIGSTOP) would wait
  // for a SIGCONT that never comes.
  pid_t pid = spawn({{child.program, "-display", display_name}, environment, -1, false, SIGKILL});
  if (pid < 0) {
    return false;
  }
  child.pid = pid;
  child.stopping = false;
  return true;
}

void stop_child(Child &child) {
  if (child.pid > 0 && !child.stopping) {
    child.stopping = true;
    kill(child.pid, SIGTERM);
  }
}

void kill_child(const Child &child) {
  if (child.pid > 0) {
    kill(child.pid, SIGKILL);
  }
}

} // namespace desktop
