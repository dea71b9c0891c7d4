// SPDX-License-Identifier: MIT
// The private directories: their parent, their name's pattern, their check and removal.
#include "desktop/private_scene/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop/fd.h"
#include "desktop/host_process.h"

namespace desktop::private_scene {

namespace {

constexpr const char *directory_prefix = "xpursuit-desktop.";

// Whether a folder holds nothing another user could have put there or can change: this
// user's, not a link, closed to the others. `why` says what is wrong otherwise.
bool closed_to_others(const std::string &path, std::string &why) {
  struct stat folder = {};
  if (lstat(path.c_str(), &folder) != 0) {
    why = "cannot read " + path + ": " + strerror(errno);
  } else if (S_ISLNK(folder.st_mode)) {
    why = path + " is a symbolic link";
  } else if (!S_ISDIR(folder.st_mode)) {
    why = path + " is not a directory";
  } else if (folder.st_uid != geteuid()) {
    why = path + " belongs to user " + std::to_string(folder.st_uid) + ", not to this one (" +
          std::to_string(geteuid()) + ")";
  } else if ((folder.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(folder.st_mode & 07777));
    why = path + " is open to other users (mode " + mode + ")";
  } else {
    return true;
  }
  return false;
}

// mkdtemp's names: the prefix, then six letters and digits.
bool made_by_mkdtemp(const std::string &name) {
  size_t prefix = strlen(directory_prefix);
  return name.size() == prefix + 6 && name.compare(0, prefix, directory_prefix) == 0 &&
         std::all_of(name.begin() + std::ptrdiff_t(prefix), name.end(),
                     [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The lines of a lock file: the pid, the machine, the private directories. None when it is
// not a regular file of this user's.
std::vector<std::string> lock_lines(int folder, const char *name) {
  Fd fd(openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat file = {};
  if (!fd || fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != geteuid()) {
    return {};
  }
  std::string text(4096, '\0');
  ssize_t got = pread(fd.get(), text.data(), text.size(), 0);
  text.resize(got > 0 ? size_t(got) : 0);
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Whether a running host other than this one lists `directory` in its lock, in the folder
// where every lock of this user's hosts lies. A lock written on another machine (a shared
// folder) can't be checked from here: its directories count as in use.
bool listed_by_another_host(const std::string &parent, const std::string &directory) {
  DIR *folder = opendir(parent.c_str());
  if (folder == nullptr) {
    return true; // nothing can be proved
  }
  bool listed = false;
  const std::string here = machine_name();
  while (dirent *entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (listed || !name.starts_with("xpursuit-desktop-") || !name.ends_with(".lock")) {
      continue;
    }
    std::vector<std::string> lines = lock_lines(dirfd(folder), entry->d_name);
    if (lines.size() < 3 || std::find(lines.begin() + 2, lines.end(), directory) == lines.end()) {
      continue;
    }
    pid_t pid = pid_t(strtol(lines[0].c_str(), nullptr, 10));
    listed = lines[1] != here || (pid > 0 && pid != getpid() && is_host_process(pid));
  }
  closedir(folder);
  return listed;
}

} // namespace

std::string private_directory_parent(std::string &why) {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return runtime;
  }
  // The temporary folder is everyone's: a predictable name there may have been made by
  // another user first, and a file in it planted. The host keeps to a folder of its user's
  // own there, as tmux does, or refuses.
  const char *temporary = getenv("TMPDIR");
  std::string base = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
  struct stat shared = {};
  if (stat(base.c_str(), &shared) != 0) {
    why = "cannot read " + base + ": " + strerror(errno);
    return "";
  }
  if ((shared.st_mode & S_IWOTH) != 0 && (shared.st_mode & S_ISVTX) == 0) {
    // Without the sticky bit any user may rename a folder of this user's there.
    why = base + " is writable by every user and not sticky";
    return "";
  }
  std::string own = base + "/xpursuit-desktop-" + std::to_string(geteuid());
  if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make " + own + ": " + strerror(errno);
    return "";
  }
  if (!closed_to_others(own, why)) {
    why += " (XDG_RUNTIME_DIR is not set, and the host keeps its lock and private directories "
           "there)";
    return "";
  }
  return own;
}

std::string private_directory_parent() {
  std::string why;
  return private_directory_parent(why);
}

bool is_private_directory(const std::string &path) {
  std::string parent = private_directory_parent(), why;
  return !parent.empty() && path.size() > parent.size() + 1 &&
         path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/' &&
         made_by_mkdtemp(path.substr(parent.size() + 1)) && closed_to_others(path, why);
}

void remove_private_directory(const std::string &directory) {
  if (directory.empty() || !is_private_directory(directory) ||
      listed_by_another_host(private_directory_parent(), directory)) {
    return;
  }
  // It holds files only: the cookie (and its replacement being written), Xvfb's log and the
  // screen. Opened without following a link, and checked to be the folder just proved.
  Fd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened = {}, named = {};
  if (!fd || fstat(fd.get(), &opened) != 0 || lstat(directory.c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return;
  }
  if (DIR *folder = fdopendir(fd.get())) {
    fd.release(); // the folder's now, closed with it
    while (dirent *entry = readdir(folder)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        unlinkat(dirfd(folder), entry->d_name, 0);
      }
    }
    closedir(folder);
  }
  rmdir(directory.c_str());
}

std::string make_private_directory(std::string &why) {
  std::string parent = private_directory_parent(why);
  if (parent.empty()) {
    // mkdtemp on "/xpursuit-desktop.XXXXXX" would make it in the root folder.
    why = "no safe folder for a private directory: " + why;
    return "";
  }
  std::string pattern = parent + "/" + directory_prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) { // 0700
    why = "cannot make a private directory " + parent + "/" + directory_prefix +
          "XXXXXX: " + strerror(errno);
    return "";
  }
  return pattern;
}

} // namespace desktop::private_scene
