// SPDX-License-Identifier: MIT
// The private directories: their parent, their name's pattern, their check and removal.
#include "desktop/private_scene/directory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace desktop::private_scene {

namespace {

constexpr const char *directory_prefix = "xpursuit-desktop.";

} // namespace

std::string private_directory_parent() {
  for (const char *name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char *value = getenv(name);
    if (value != nullptr && value[0] == '/') {
      return value;
    }
  }
  return "/tmp";
}

bool is_private_directory(const std::string &path) {
  std::string prefix = private_directory_parent() + "/" + directory_prefix;
  struct stat folder = {};
  return path.compare(0, prefix.size(), prefix) == 0 &&
         path.find('/', prefix.size()) == std::string::npos && lstat(path.c_str(), &folder) == 0 &&
         S_ISDIR(folder.st_mode) && folder.st_uid == getuid();
}

void remove_private_directory(const std::string &directory) {
  if (directory.empty()) {
    return;
  }
  // It holds files only: the cookie (and its replacement being written), Xvfb's log and the
  // screen.
  if (DIR *folder = opendir(directory.c_str())) {
    while (dirent *entry = readdir(folder)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        unlinkat(dirfd(folder), entry->d_name, 0);
      }
    }
    closedir(folder);
  }
  rmdir(directory.c_str());
}

std::string make_private_directory(std::string &tried) {
  tried = private_directory_parent() + "/" + directory_prefix + "XXXXXX";
  std::string pattern = tried;
  if (mkdtemp(pattern.data()) == nullptr) { // 0700
    return std::string();
  }
  return pattern;
}

} // namespace desktop::private_scene
