// SPDX-License-Identifier: MIT
// Small owners of what the host holds from the kernel and from its libraries: a mapping and
// any handle with a function that frees it (a descriptor's owner is desktop/fd.h's).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "desktop/fd.h"

namespace desktop::private_scene {

// A handle freed by `destroy`: a wl proxy (wl_surface_destroy), an X connection
// (XCloseDisplay). Empty when null.
template <auto destroy> struct Destroyer {
  template <typename T> void operator()(T *handle) const { destroy(handle); }
};
template <typename T, auto destroy> using Owned = std::unique_ptr<T, Destroyer<destroy>>;

// A mapping of `size` bytes, unmapped with its owner; empty when `data` is null.
class Mapping {
public:
  Mapping() = default;
  Mapping(void *data, size_t size) : data_(data), size_(size) {}
  Mapping(Mapping &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Mapping &operator=(Mapping &&other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Mapping() { reset(); }
  unsigned char *bytes() const { return static_cast<unsigned char *>(data_); }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  void reset() {
    if (data_ != nullptr) {
      munmap(data_, size_);
    }
    data_ = nullptr;
    size_ = 0;
  }

private:
  void *data_ = nullptr;
  size_t size_ = 0;
};

// Maps `size` bytes of `fd` shared; empty (errno set) when mmap fails.
inline Mapping map_shared(int fd, size_t size, int protection) {
  void *data = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
  return data == MAP_FAILED ? Mapping() : Mapping(data, size);
}

} // namespace desktop::private_scene
