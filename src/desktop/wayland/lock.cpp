// SPDX-License-Identifier: MIT
// One host per Wayland display: its lock file, what a killed host left, and --stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "desktop/host_process.h"
#include "desktop/clock.h"
#include "desktop/private_scene/directory.h"
#include "desktop/wayland/host.h"

namespace desktop::wayland {

using private_scene::is_private_directory;
using private_scene::private_directory_parent;
using private_scene::remove_private_directory;

namespace {

constexpr auto stop_patience = std::chrono::seconds(10);
// A host writes its lock right after taking it: a --stop may find it empty a moment.
constexpr auto describe_patience = std::chrono::seconds(2);

// $XDG_RUNTIME_DIR/xpursuit-desktop-<display>.lock, the display's name with '/' made '_'
// (WAYLAND_DISPLAY may be a socket's path). Without XDG_RUNTIME_DIR, in the temporary
// folder with the user's id in its name.
std::string lock_path() {
  std::string name = display_shown();
  for (char &c : name) {
    c = c == '/' ? '_' : c;
  }
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return std::string(runtime) + "/xpursuit-desktop-" + name + ".lock";
  }
  return private_directory_parent() + "/xpursuit-desktop-" + std::to_string(getuid()) + "-" + name +
         ".lock";
}

// What a host wrote in its lock: its pid, its machine, its private directories.
struct Described {
  pid_t pid = 0;
  std::string machine;
  std::vector<std::string> directories;
};

Described read_description(int fd) {
  std::string text(4096, '\0');
  ssize_t got = pread(fd, text.data(), text.size(), 0);
  text.resize(got > 0 ? size_t(got) : 0);
  std::istringstream lines(text);
  Described described;
  std::string pid;
  std::getline(lines, pid);
  std::getline(lines, described.machine);
  for (std::string directory; std::getline(lines, directory);) {
    described.directories.push_back(directory);
  }
  described.pid = pid_t(std::strtol(pid.c_str(), nullptr, 10));
  return described;
}

// Whether the path still names the file the descriptor has open: a host that ends removes
// its lock file, and one that opened it just before then holds the lock of a file gone.
bool still_the_file(int fd, const std::string &path) {
  struct stat open_one = {}, named = {};
  return fstat(fd, &open_one) == 0 && stat(path.c_str(), &named) == 0 &&
         open_one.st_ino == named.st_ino && open_one.st_dev == named.st_dev;
}

bool held_by_another(int fd) {
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

} // namespace

const char *display_shown() {
  const char *name = getenv("WAYLAND_DISPLAY");
  return name != nullptr && name[0] != '\0' ? name : "wayland-0";
}

bool take_lock(Lock &lock) {
  lock.path = lock_path();
  for (;;) {
    lock.fd.reset(open(lock.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.fd) {
      fprintf(stderr, "xpursuit-desktop: cannot open %s: %s\n", lock.path.c_str(), strerror(errno));
      return false;
    }
    if (flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0) {
      Described running = read_description(lock.fd.get());
      fprintf(stderr,
              "xpursuit-desktop: already running on Wayland display %s (process %d); stop it "
              "with 'xpursuit-desktop --stop'\n",
              display_shown(), int(running.pid));
      lock.fd.reset();
      return false;
    }
    if (still_the_file(lock.fd.get(), lock.path)) {
      break;
    }
    lock.fd.reset(); // removed by the host that held it: the next file is the lock
  }
  // A host killed with SIGKILL leaves its private directories (its children died with it).
  for (const std::string &directory : read_description(lock.fd.get()).directories) {
    if (is_private_directory(directory)) {
      remove_private_directory(directory);
    }
  }
  describe_in_lock(lock, {});
  return true;
}

void describe_in_lock(const Lock &lock, const std::vector<std::string> &directories) {
  if (!lock.fd) {
    return;
  }
  std::string text = std::to_string(getpid()) + "\n" + machine_name() + "\n";
  for (const std::string &directory : directories) {
    text += directory + "\n";
  }
  if (ftruncate(lock.fd.get(), 0) != 0 ||
      pwrite(lock.fd.get(), text.data(), text.size(), 0) != ssize_t(text.size())) {
    fprintf(stderr, "xpursuit-desktop: cannot write %s: %s\n", lock.path.c_str(), strerror(errno));
  }
}

void release_lock(Lock &lock) {
  if (lock.fd) {
    unlink(lock.path.c_str()); // while still held: no other host takes the file meanwhile
    lock.fd.reset();
  }
}

int stop_running_host() {
  std::string path = lock_path();
  Fd lock(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  int fd = lock.get();
  if (!lock || !held_by_another(fd)) {
    fprintf(stderr, "xpursuit-desktop: no xpursuit-desktop is running on Wayland display %s\n",
            display_shown());
    return 1;
  }
  Described running = read_description(fd);
  wait_until(
      [&] {
        running = read_description(fd);
        return running.pid > 0;
      },
      describe_patience, milliseconds(20));
  std::string here = machine_name();
  int status = 1;
  if (running.machine != here) {
    fprintf(stderr,
            "xpursuit-desktop: the xpursuit-desktop on Wayland display %s runs on '%s', not on "
            "this machine ('%s'): stop it there\n",
            display_shown(), running.machine.c_str(), here.c_str());
  } else if (!is_host_process(running.pid)) {
    fprintf(stderr,
            "xpursuit-desktop: process %d, named by %s, is not an xpursuit-desktop of this "
            "user: nothing was signalled\n",
            int(running.pid), path.c_str());
  } else if (kill(running.pid, SIGTERM) != 0) {
    fprintf(stderr, "xpursuit-desktop: cannot signal process %d: %s\n", int(running.pid),
            strerror(errno));
  } else {
    // The host lets go of its lock last, once xpursuit, Xvfb and the surface are gone.
    bool ended = wait_until([&] { return !held_by_another(fd); }, stop_patience, milliseconds(20));
    status = ended ? 0 : 1;
    if (status != 0) {
      fprintf(stderr, "xpursuit-desktop: process %d did not stop within %d s\n", int(running.pid),
              int(stop_patience.count()));
    }
  }
  return status;
}

} // namespace desktop::wayland
