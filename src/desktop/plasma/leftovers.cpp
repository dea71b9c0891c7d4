// SPDX-License-Identifier: MIT
// The plugin's lock files: its process's private directories, and those of dead ones removed.
#include "desktop/plasma/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "desktop/fd.h"
#include "desktop/host_process.h"
#include "desktop/private_scene/directory.h"

namespace desktop::plasma {

namespace {

constexpr const char *lock_prefix = "xpursuit-plasma-";
constexpr const char *lock_suffix = ".lock";

// A plain file of this user's, opened without following a link: the folder is the user's
// own, but a link or another's file there is no lock of a plugin's.
Fd open_lock(int folder, const char *name, int flags) {
  Fd fd(openat(folder, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat file = {};
  if (fd && (fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != geteuid())) {
    fd.reset();
  }
  return fd;
}

// The lock's lines: the pid, the machine, then the directories.
std::vector<std::string> lines_of(int fd) {
  std::string text(16384, '\0');
  ssize_t got = pread(fd, text.data(), text.size(), 0);
  text.resize(got > 0 ? size_t(got) : 0);
  std::istringstream lines(text);
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    found.push_back(line);
  }
  return found;
}

// Locks of dead processes of this machine: the directories they list go, then the lock.
// A lock written on another machine (a shared folder) is left: its holder can't be seen.
void clear_dead(const std::string &parent, const std::string &own) {
  DIR *folder = opendir(parent.c_str());
  if (folder == nullptr) {
    return;
  }
  const std::string here = machine_name();
  while (dirent *entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (!name.starts_with(lock_prefix) || !name.ends_with(lock_suffix) || name == own) {
      continue;
    }
    Fd fd = open_lock(dirfd(folder), entry->d_name, O_RDWR);
    if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      continue; // held: its process lives
    }
    std::vector<std::string> lines = lines_of(fd.get());
    if (lines.size() >= 2 && lines[1] != here) {
      continue;
    }
    for (size_t i = 2; i < lines.size(); ++i) {
      private_scene::remove_private_directory(lines[i]);
    }
    unlinkat(dirfd(folder), entry->d_name, 0);
  }
  closedir(folder);
}

struct Lock {
  Fd fd;
  bool tried = false;
  std::vector<std::string> directories;
};

Lock &process_lock() {
  static Lock lock;
  return lock;
}

void write_lock(Lock &lock) {
  if (!lock.tried) {
    lock.tried = true;
    std::string parent = private_scene::private_directory_parent();
    if (parent.empty()) {
      return; // the scene's start says why
    }
    std::string name = lock_prefix + std::to_string(getpid()) + lock_suffix;
    clear_dead(parent, name);
    Fd folder(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) {
      lock.fd = open_lock(folder.get(), name.c_str(), O_RDWR | O_CREAT);
    }
    if (lock.fd && flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0) {
      lock.fd.reset();
    }
    // A dead process of the same pid left this very file.
    std::vector<std::string> lines = lock.fd ? lines_of(lock.fd.get()) : std::vector<std::string>();
    for (size_t i = 2; i < lines.size(); ++i) {
      private_scene::remove_private_directory(lines[i]);
    }
  }
  if (!lock.fd) {
    return;
  }
  std::string text = std::to_string(getpid()) + "\n" + machine_name() + "\n";
  for (const std::string &directory : lock.directories) {
    text += directory + "\n";
  }
  if (ftruncate(lock.fd.get(), 0) == 0) {
    [[maybe_unused]] ssize_t written = pwrite(lock.fd.get(), text.data(), text.size(), 0);
  }
}

} // namespace

void hold_directory(const std::string &directory) {
  Lock &lock = process_lock();
  lock.directories.push_back(directory);
  write_lock(lock);
}

void release_directory(const std::string &directory) {
  Lock &lock = process_lock();
  std::erase(lock.directories, directory);
  write_lock(lock);
}

} // namespace desktop::plasma
