// SPDX-License-Identifier: MIT
// One host per Wayland compositor: its lock file, what a killed host left, and --stop.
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
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/host_process.h"
#include "desktop/clock.h"
#include "desktop/private_scene/directory.h"
#include "desktop/wayland/host.h"

namespace desktop::wayland {

using private_scene::private_directory_parent;
using private_scene::remove_private_directory;

namespace {

// The host's longest end (xpursuit's, at work all along), its last round trip and a margin.
constexpr auto stop_patience =
    std::chrono::ceil<std::chrono::seconds>(longest_end) + std::chrono::seconds(10);
// A host writes its lock right after taking it: a --stop may find it empty a moment.
constexpr auto describe_patience = std::chrono::seconds(2);

// The compositor's socket as libwayland finds it: WAYLAND_DISPLAY as it is when absolute,
// else under XDG_RUNTIME_DIR ("./wayland-1" too: the name is never taken from the working
// directory). "" when it is relative and XDG_RUNTIME_DIR is not set.
std::string socket_path() {
  std::string name = display_shown();
  if (name[0] == '/') {
    return name;
  }
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/" + name : "";
}

// One lock per compositor whatever the spelling of its display ("wayland-1", "./wayland-1",
// its absolute path, a symbolic link to it): named after its socket's device and inode. With
// no socket there, no compositor answers either; the name is then the display's own, '/'
// made '_', for the refusal that follows. "" after saying why in `why` when the folder the
// lock belongs in is not safe to use.
std::string lock_path(std::string &why) {
  std::string folder = private_directory_parent(why);
  if (folder.empty()) {
    return folder;
  }
  std::string socket = socket_path();
  struct stat found = {};
  if (!socket.empty() && stat(socket.c_str(), &found) == 0) {
    return folder + "/xpursuit-desktop-socket-" + std::to_string(uintmax_t(found.st_dev)) + "-" +
           std::to_string(uintmax_t(found.st_ino)) + ".lock";
  }
  std::string name = display_shown();
  for (char &c : name) {
    c = c == '/' ? '_' : c;
  }
  return folder + "/xpursuit-desktop-display-" + name + ".lock";
}

// Opens a lock file without following a link, and only a plain file of this user's: in a
// folder of the user's own no other user can have put one, but a link or a file of another
// there is no lock this host made. None after saying why.
Fd open_lock(const std::string &path, int flags) {
  Fd fd(open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    if (errno != ENOENT || (flags & O_CREAT) != 0) { // none there: no host runs
      fprintf(stderr, "xpursuit-desktop: cannot open %s: %s\n", path.c_str(), strerror(errno));
    }
    return fd;
  }
  struct stat file = {};
  if (fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != geteuid()) {
    fprintf(stderr,
            "xpursuit-desktop: %s is not a file of this user's: it was not made by an "
            "xpursuit-desktop of yours, and is left as it is\n",
            path.c_str());
    fd.reset();
  }
  return fd;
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

// Takes the lock. Another process may hold it a moment without being a host: a --stop or a
// host's clean-up trying whether it is held, or a host that has just taken it and not yet
// written its pid; the lock is tried again while its holder names no running host.
bool hold(int fd) {
  TimePoint deadline = Clock::now() + describe_patience;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    bool held = errno == EWOULDBLOCK;
    Described holder = read_description(fd);
    if (!held || Clock::now() >= deadline ||
        (holder.pid > 0 && (holder.machine != machine_name() || is_host_process(holder.pid)))) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

} // namespace

const char *display_shown() {
  const char *name = getenv("WAYLAND_DISPLAY");
  return name != nullptr && name[0] != '\0' ? name : "wayland-0";
}

bool take_lock(Lock &lock) {
  std::string why;
  lock.path = lock_path(why);
  if (lock.path.empty()) {
    fprintf(stderr, "xpursuit-desktop: no safe folder for the lock: %s\n", why.c_str());
    return false;
  }
  for (;;) {
    lock.fd = open_lock(lock.path, O_RDWR | O_CREAT);
    if (!lock.fd) {
      return false;
    }
    if (!hold(lock.fd.get())) {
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
  // A host killed with SIGKILL leaves its private directories (its children died with it);
  // remove_private_directory makes sure each is one this user's hosts made and no other
  // running host lists.
  for (const std::string &directory : read_description(lock.fd.get()).directories) {
    remove_private_directory(directory);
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
  std::string why;
  std::string path = lock_path(why);
  if (path.empty()) {
    fprintf(stderr, "xpursuit-desktop: no safe folder for the lock: %s\n", why.c_str());
    return 1;
  }
  Fd lock = open_lock(path, O_RDONLY);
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
