// SPDX-License-Identifier: MIT
// The private scene's directories: where they are made, how one is recognised, and their
// removal, for the scene that owns one and for a host clearing what a killed one left.
#pragma once

#include <string>
#include <utility>

namespace desktop::private_scene {

// Where private directories and the lock are made: $XDG_RUNTIME_DIR, else a folder of the
// user's own under $TMPDIR (else /tmp), xpursuit-desktop-UID, made 0700 when missing; ""
// when that one is not this user's, is a link or is open to others, `why` saying which.
std::string private_directory_parent(std::string &why);
std::string private_directory_parent();
// Whether `path` names a directory this user's hosts would have made: right under
// private_directory_parent(), of mkdtemp's name with the private directory's prefix, this
// user's, not a link, and closed to other users.
bool is_private_directory(const std::string &path);
// Removes the private directory and everything in it, when it is one (is_private_directory)
// and no other running host lists it in its lock; else leaves it.
void remove_private_directory(const std::string &directory);
// Makes a new private directory (0700) under private_directory_parent(); "" when it can't,
// `why` saying so (no safe folder for it, or mkdtemp's reason).
std::string make_private_directory(std::string &why);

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
