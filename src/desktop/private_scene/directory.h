// SPDX-License-Identifier: MIT
// The private scene's directories: where they are made, how one is recognised, and their
// removal, for the scene that owns one and for a host clearing what a killed one left.
#pragma once

#include <string>
#include <utility>

namespace desktop::private_scene {

// Where private directories are made: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
std::string private_directory_parent();
// Whether `path` names a directory this host would have made: under the runtime folder (or
// the temporary one) with the private directory's prefix, owned by this user.
bool is_private_directory(const std::string &path);
// Removes the private directory and everything in it.
void remove_private_directory(const std::string &directory);
// Makes a new private directory (0700) under private_directory_parent(); "" with errno set
// when it can't, and the path it tried in `tried`.
std::string make_private_directory(std::string &tried);

// A private directory, removed with everything in it by its owner; empty path when none.
class PrivateDirectory {
public:
  PrivateDirectory() = default;
  explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}
  PrivateDirectory(PrivateDirectory &&other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateDirectory &operator=(PrivateDirectory &&other) noexcept {
    if (this != &other) {
      remove_private_directory(path_);
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ~PrivateDirectory() { remove_private_directory(path_); }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

} // namespace desktop::private_scene
