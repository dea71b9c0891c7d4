// SPDX-License-Identifier: MIT
// Descriptors 0 to 2 made sure of at start-up, for xpursuit and its host alike: a header of
// its own below both, so that neither depends on the other and xpursuit links nothing new.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common {

// Opens /dev/null on whichever of descriptors 0 to 2 is closed, so that no connection or
// file opened later takes their place (and an error message lands in it).
inline void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    // Descriptors 0 to fd - 1 are open by now, so this lands on fd itself.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

} // namespace common
