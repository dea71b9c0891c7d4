// SPDX-License-Identifier: MIT
// Owners of what the X back end makes or is given by Xlib: the connection, its own windows
// and pixmaps, GCs, images, and the memory Xlib and XCB return. Each frees its resource
// where it ends; the connection is the first member of the host's record, so it closes
// after every resource of the record is freed.
//
// The desktop program's windows and the published wallpaper are other clients' and have
// no owner here: the host only reads them.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

namespace desktop::x11 {

struct CloseDisplay {
  void operator()(Display *display) const { XCloseDisplay(display); }
};
using Connection = std::unique_ptr<Display, CloseDisplay>;

// A window, pixmap or other XID of the host's own, freed by `free_id` (XDestroyWindow,
// XFreePixmap) when its owner ends or is given another.
template <auto free_id> class Resource {
public:
  Resource() = default;
  Resource(Display *display, XID id) : display_(display), id_(id) {}
  ~Resource() { reset(); }
  Resource(Resource &&other) noexcept
      : display_(other.display_), id_(std::exchange(other.id_, None)) {}
  Resource &operator=(Resource &&other) noexcept {
    if (this != &other) {
      reset();
      display_ = other.display_;
      id_ = std::exchange(other.id_, None);
    }
    return *this;
  }
  Resource(const Resource &) = delete;
  Resource &operator=(const Resource &) = delete;

  XID get() const { return id_; }
  explicit operator bool() const { return id_ != None; }
  void reset() {
    if (id_ != None) {
      free_id(display_, std::exchange(id_, None));
    }
  }

private:
  Display *display_ = nullptr;
  XID id_ = None; // None: nothing owned
};

using OwnedWindow = Resource<XDestroyWindow>;
using OwnedPixmap = Resource<XFreePixmap>;
using OwnedRegion = Resource<XFixesDestroyRegion>;

struct FreeGc {
  Display *display;
  void operator()(GC gc) const { XFreeGC(display, gc); }
};
using OwnedGc = std::unique_ptr<std::remove_pointer_t<GC>, FreeGc>;

inline OwnedGc create_gc(Display *display, Drawable drawable, unsigned long mask = 0,
                         XGCValues *values = nullptr) {
  return OwnedGc(XCreateGC(display, drawable, mask, values), FreeGc{display});
}

struct DestroyImage {
  void operator()(XImage *image) const { XDestroyImage(image); } // its data too
};
using OwnedImage = std::unique_ptr<XImage, DestroyImage>;

// What Xlib returns to be given back with XFree (a property's data, a query's list).
struct XFreeDeleter {
  void operator()(void *data) const { XFree(data); }
};
template <typename T> using XMemory = std::unique_ptr<T, XFreeDeleter>;

// What XCB returns to be given back with free (a reply, an error).
struct FreeDeleter {
  void operator()(void *data) const { free(data); }
};
template <typename T> using XcbMemory = std::unique_ptr<T, FreeDeleter>;

} // namespace desktop::x11
