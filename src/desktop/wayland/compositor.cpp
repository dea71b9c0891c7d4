// SPDX-License-Identifier: MIT
// The compositor's side: its globals and outputs (their places from xdg-output), a layer
// surface on the background layer of each output, the buffers that show a scene's part on
// it (into the framebuffer, or scaled), and commits paced by frame callbacks.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/wayland/host.h"
#include "viewporter-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace {

// damage_buffer came with version 4 of wl_compositor.
constexpr uint32_t compositor_version = 4;
// wl_output: 2 brings scale and done, 4 the output's name.
constexpr uint32_t output_version = 4;
// xdg-output: 2 brings the name; from 3 its done is wl_output's.
constexpr uint32_t xdg_output_version = 3;
// Past this many rectangles, one damage of the whole buffer costs the compositor less.
constexpr size_t most_parts = 64;
// A frame callback later than this: the compositor shows the surface nowhere (a fullscreen
// window covers it, its output is off). A loaded machine may go past it now and then,
// which costs a pause and a resume, nothing more.
constexpr long long frame_patience_ms = 500;

// ---- Outputs ----------------------------------------------------------------------

void output_geometry(void *data, wl_output *, int32_t x, int32_t y, int32_t, int32_t, int32_t,
                     const char *, const char *, int32_t transform) {
  Output &output = *static_cast<Output *>(data);
  if (output.xdg_output == nullptr) {
    // Without xdg-output, the place wl_output gives, which wlroots keeps in logical pixels.
    output.x = x;
    output.y = y;
  }
  output.transform = transform;
}

void output_mode(void *data, wl_output *, uint32_t flags, int32_t width, int32_t height, int32_t) {
  Output &output = *static_cast<Output *>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    output.mode_width = width;
    output.mode_height = height;
  }
}

void output_done(void *data, wl_output *) {
  Output &output = *static_cast<Output *>(data);
  layout_changed(*output.host);
}

void output_scale(void *data, wl_output *, int32_t factor) {
  static_cast<Output *>(data)->scale = std::max(1, int(factor));
}

void output_name(void *data, wl_output *, const char *name) {
  static_cast<Output *>(data)->connector = name;
}

void output_description(void *, wl_output *, const char *) {}

const wl_output_listener output_listener = {output_geometry, output_mode, output_done,
                                            output_scale,    output_name, output_description};

void xdg_position(void *data, zxdg_output_v1 *, int32_t x, int32_t y) {
  Output &output = *static_cast<Output *>(data);
  output.x = x;
  output.y = y;
}

// The logical size is the surface's: its configure tells it too, and is what it shows.
void xdg_size(void *, zxdg_output_v1 *, int32_t, int32_t) {}

void xdg_done(void *data, zxdg_output_v1 *) {
  layout_changed(*static_cast<Output *>(data)->host);
}

void xdg_name(void *data, zxdg_output_v1 *, const char *name) {
  static_cast<Output *>(data)->connector = name;
}

void xdg_description(void *, zxdg_output_v1 *, const char *) {}

const zxdg_output_v1_listener xdg_output_listener = {xdg_position, xdg_size, xdg_done, xdg_name,
                                                     xdg_description};

void describe_place(Host &host, Output &output) {
  if (host.globals.xdg_outputs != nullptr && output.xdg_output == nullptr) {
    output.xdg_output =
        zxdg_output_manager_v1_get_xdg_output(host.globals.xdg_outputs, output.output);
    zxdg_output_v1_add_listener(output.xdg_output, &xdg_output_listener, &output);
  }
}

void forget_output(Output &output) {
  destroy_surface(output.surface);
  if (output.xdg_output != nullptr) {
    zxdg_output_v1_destroy(output.xdg_output);
  }
  if (wl_output_get_version(output.output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
    wl_output_release(output.output);
  } else {
    wl_output_destroy(output.output);
  }
}

// ---- Globals --------------------------------------------------------------------

void global_added(void *data, wl_registry *registry, uint32_t name, const char *interface,
                  uint32_t version) {
  Host &host = *static_cast<Host *>(data);
  Globals &g = host.globals;
  if (strcmp(interface, wl_compositor_interface.name) == 0 && version >= compositor_version) {
    g.compositor = static_cast<wl_compositor *>(
        wl_registry_bind(registry, name, &wl_compositor_interface, compositor_version));
  } else if (strcmp(interface, wl_shm_interface.name) == 0) {
    g.shm = static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0) {
    g.layer_shell = static_cast<zwlr_layer_shell_v1 *>(
        wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1));
  } else if (strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    g.xdg_outputs = static_cast<zxdg_output_manager_v1 *>(wl_registry_bind(
        registry, name, &zxdg_output_manager_v1_interface, std::min(version, xdg_output_version)));
    for (Output &output : host.outputs) {
      describe_place(host, output);
    }
  } else if (strcmp(interface, wp_viewporter_interface.name) == 0) {
    g.viewporter =
        static_cast<wp_viewporter *>(wl_registry_bind(registry, name, &wp_viewporter_interface, 1));
  } else if (strcmp(interface, wl_output_interface.name) == 0 && version >= 2) {
    Output &output = host.outputs.emplace_back();
    output.host = &host;
    output.name = name;
    output.output = static_cast<wl_output *>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, output_version)));
    wl_output_add_listener(output.output, &output_listener, &output);
    describe_place(host, output);
    layout_changed(host);
  }
}

void global_removed(void *data, wl_registry *, uint32_t name) {
  Host &host = *static_cast<Host *>(data);
  auto gone = std::find_if(host.outputs.begin(), host.outputs.end(),
                           [name](const Output &output) { return output.name == name; });
  if (gone != host.outputs.end()) {
    forget_output(*gone);
    host.outputs.erase(gone);
    layout_changed(host);
  }
}

const wl_registry_listener registry_listener = {global_added, global_removed};

// ---- The layer surfaces ---------------------------------------------------------------

void frame_done(void *data, wl_callback *callback, uint32_t) {
  Surface &s = static_cast<Output *>(data)->surface;
  wl_callback_destroy(callback);
  s.frame = nullptr;
  if (s.scene != nullptr) {
    resume_scene(*s.scene); // shown again after a pause
  }
}

const wl_callback_listener frame_listener = {frame_done};

void configured(void *data, zwlr_layer_surface_v1 *layer, uint32_t serial, uint32_t width,
                uint32_t height) {
  Output &output = *static_cast<Output *>(data);
  Surface &s = output.surface;
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  if (!s.configured || s.width != int(width) || s.height != int(height)) {
    layout_changed(*output.host); // a new mode or scale: the scenes are planned anew
  }
  s.width = int(width);
  s.height = int(height);
  s.configured = true;
  s.needs_commit = true;
}

void closed(void *data, zwlr_layer_surface_v1 *) {
  Output &output = *static_cast<Output *>(data);
  // Its output is going away (or was switched off): the rest play on without it.
  destroy_surface(output.surface);
  output.surface.closed = true;
  layout_changed(*output.host);
}

const zwlr_layer_surface_v1_listener layer_listener = {configured, closed};

void make_surface(Host &host, Output &output) {
  Surface &s = output.surface;
  s = Surface();
  s.surface = wl_compositor_create_surface(host.globals.compositor);
  // An empty input region: every click and touch goes to what lies beneath, the desktop.
  wl_region *nothing = wl_compositor_create_region(host.globals.compositor);
  wl_surface_set_input_region(s.surface, nothing);
  wl_region_destroy(nothing);
  if (host.globals.viewporter != nullptr) {
    s.viewport = wp_viewporter_get_viewport(host.globals.viewporter, s.surface);
  }
  s.layer =
      zwlr_layer_shell_v1_get_layer_surface(host.globals.layer_shell, s.surface, output.output,
                                            ZWLR_LAYER_SHELL_V1_LAYER_BACKGROUND, "xpursuit");
  zwlr_layer_surface_v1_add_listener(s.layer, &layer_listener, &output);
  // 0 x 0 anchored to every edge: the output's size, given by the configure.
  zwlr_layer_surface_v1_set_size(s.layer, 0, 0);
  zwlr_layer_surface_v1_set_anchor(
      s.layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                   ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
  zwlr_layer_surface_v1_set_exclusive_zone(s.layer, -1); // under panels too
  zwlr_layer_surface_v1_set_keyboard_interactivity(s.layer, 0);
  wl_surface_commit(s.surface); // no buffer until the scene is planned
}

// ---- Buffers --------------------------------------------------------------------------

// The output's own pixels that its logical size covers: its current mode, turned as it is;
// the integer scale's multiple where no mode was told.
void physical_size(const Output &output, int &width, int &height) {
  bool quarter = (output.transform & 1) != 0;
  width = quarter ? output.mode_height : output.mode_width;
  height = quarter ? output.mode_width : output.mode_height;
  if (width <= 0 || height <= 0) {
    width = output.surface.width * output.scale;
    height = output.surface.height * output.scale;
  }
}

// For each of `count` pixels, the one of `logical` whose centre lies nearest its own.
std::vector<int> nearest(int count, int logical) {
  std::vector<int> map(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    map[size_t(i)] = int((2LL * i + 1) * logical / (2LL * count));
  }
  return map;
}

void free_scaled(ScaledBuffer &b) {
  if (b.buffer != nullptr) {
    wl_buffer_destroy(b.buffer);
  }
  if (b.pool != nullptr) {
    wl_shm_pool_destroy(b.pool);
  }
  if (b.pixels != nullptr) {
    munmap(b.pixels, b.size);
  }
  if (b.fd >= 0) {
    close(b.fd);
  }
  b = ScaledBuffer();
}

// A width x height buffer showing the surface's area.
bool make_scaled(Host &host, Surface &s, int width, int height) {
  ScaledBuffer &b = s.scaled;
  b.width = width;
  b.height = height;
  b.stride = width * 4;
  b.size = size_t(b.stride) * size_t(height);
  b.fd = memfd_create("xpursuit-desktop-scaled", MFD_CLOEXEC);
  if (b.fd < 0 || ftruncate(b.fd, off_t(b.size)) != 0) {
    return false;
  }
  void *map = mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0);
  if (map == MAP_FAILED) {
    return false;
  }
  b.pixels = static_cast<unsigned char *>(map);
  b.columns = nearest(width, s.area.width);
  b.rows = nearest(height, s.area.height);
  b.pool = wl_shm_create_pool(host.globals.shm, b.fd, int32_t(b.size));
  b.buffer = wl_shm_pool_create_buffer(b.pool, 0, width, height, b.stride, WL_SHM_FORMAT_XRGB8888);
  s.buffer = b.buffer;
  return true;
}

// Copies what `part` (of the surface's area) shows into the scaled buffer, and returns the
// buffer's rectangle that changed.
XRectangle copy_scaled(const Surface &s, const Framebuffer &f, const XRectangle &part) {
  const ScaledBuffer &b = s.scaled;
  // The buffer's columns and rows that show the part: a pixel more on each side than the
  // proportion gives, then each pixel takes what the map says, so none is wrong.
  auto first = [](int logical, int count, int total) {
    return std::clamp(int(int64_t(logical) * count / total) - 1, 0, count);
  };
  auto end = [](int logical, int count, int total) {
    return std::clamp(int((int64_t(logical) * count + total - 1) / total) + 1, 0, count);
  };
  int x0 = first(part.x, b.width, s.area.width);
  int x1 = end(part.x + part.width, b.width, s.area.width);
  int y0 = first(part.y, b.height, s.area.height);
  int y1 = end(part.y + part.height, b.height, s.area.height);
  for (int y = y0; y < y1; ++y) {
    const auto *from = reinterpret_cast<const uint32_t *>(
        f.pixels + size_t(s.area.y + b.rows[size_t(y)]) * size_t(f.stride) + size_t(s.area.x) * 4);
    auto *to = reinterpret_cast<uint32_t *>(b.pixels + size_t(y) * size_t(b.stride));
    for (int x = x0; x < x1; ++x) {
      to[x] = from[b.columns[size_t(x)]];
    }
  }
  return {short(x0), short(y0), static_cast<unsigned short>(std::max(0, x1 - x0)),
          static_cast<unsigned short>(std::max(0, y1 - y0))};
}

} // namespace

bool connect_compositor(Host &host) {
  const char *name = getenv("WAYLAND_DISPLAY");
  host.display = wl_display_connect(nullptr);
  if (host.display == nullptr) {
    fprintf(stderr, "xpursuit-desktop: cannot connect to the Wayland compositor on %s: %s\n",
            name != nullptr ? name : "wayland-0", strerror(errno));
    return false;
  }
  host.globals.registry = wl_display_get_registry(host.display);
  wl_registry_add_listener(host.globals.registry, &registry_listener, &host);
  // The globals, then what the outputs tell of themselves.
  if (wl_display_roundtrip(host.display) < 0 || wl_display_roundtrip(host.display) < 0) {
    fprintf(stderr, "xpursuit-desktop: the Wayland compositor on %s did not answer\n", name);
    return false;
  }
  if (host.globals.layer_shell == nullptr) {
    // GNOME's compositor and weston have no layer shell, and nothing else puts a client's
    // surface under the windows.
    fprintf(stderr,
            "xpursuit-desktop: the Wayland compositor on %s has no layer shell "
            "(zwlr_layer_shell_v1), which the scene needs to be the wallpaper; play it in a "
            "window of its own with 'scripts/run --window'\n",
            name);
    return false;
  }
  if (host.globals.compositor == nullptr || host.globals.shm == nullptr) {
    fprintf(stderr,
            "xpursuit-desktop: the Wayland compositor on %s lacks wl_compositor 4 or "
            "wl_shm\n",
            name);
    return false;
  }
  return true;
}

void make_surfaces(Host &host) {
  for (Output &output : host.outputs) {
    if (output.surface.surface == nullptr && !output.surface.closed) {
      make_surface(host, output);
    }
  }
}

void destroy_surface(Surface &s) {
  drop_buffer(s);
  if (s.frame != nullptr) {
    wl_callback_destroy(s.frame);
  }
  if (s.viewport != nullptr) {
    wp_viewport_destroy(s.viewport);
  }
  if (s.layer != nullptr) {
    zwlr_layer_surface_v1_destroy(s.layer);
  }
  if (s.surface != nullptr) {
    wl_surface_destroy(s.surface);
  }
  s = Surface();
}

bool layout_known(const Host &host) {
  bool any = false;
  for (const Output &output : host.outputs) {
    const Surface &s = output.surface;
    if (s.closed) {
      continue;
    }
    if (!s.configured || s.width <= 0 || s.height <= 0) {
      return false;
    }
    any = true;
  }
  return any;
}

Area output_area(const Output &output) {
  return {output.x, output.y, output.surface.width, output.surface.height};
}

bool show_scene(Host &host, Output &output, Scene &scene, const Area &area) {
  Surface &s = output.surface;
  const Framebuffer &f = scene.framebuffer;
  drop_buffer(s);
  // The part of the screen it shows, within the screen: the layout and the surface's size
  // agree once the changes settle, and until then the next plan mends what this clips.
  s.area.x = std::clamp(area.x, 0, f.width - 1);
  s.area.y = std::clamp(area.y, 0, f.height - 1);
  s.area.width = std::min(area.width, f.width - s.area.x);
  s.area.height = std::min(area.height, f.height - s.area.y);
  s.scene = &scene;
  int width = 0, height = 0;
  physical_size(output, width, height);
  int buffer_scale = 1;
  if (width == area.width && height == area.height) {
    size_t offset = f.offset + size_t(s.area.y) * size_t(f.stride) + size_t(s.area.x) * 4;
    s.buffer = wl_shm_pool_create_buffer(f.pool, int32_t(offset), s.area.width, s.area.height,
                                         f.stride, WL_SHM_FORMAT_XRGB8888);
    if (s.viewport != nullptr) {
      wp_viewport_set_destination(s.viewport, -1, -1);
    }
  } else {
    if (s.viewport != nullptr) {
      // The buffer at the output's resolution, shown at the surface's logical size. A
      // compositor whose logical size is the mode divided by the scale, cut to whole pixels,
      // draws the surface over its logical size times the scale: a buffer of just that size
      // is mapped one to one. The scale is the smaller of the two ratios, which the cut
      // makes no smaller than the true one.
      double scale = std::min(double(width) / area.width, double(height) / area.height);
      wp_viewport_set_destination(s.viewport, s.area.width, s.area.height);
      width = std::max(1, int(std::lround(s.area.width * scale)));
      height = std::max(1, int(std::lround(s.area.height * scale)));
    } else {
      buffer_scale = output.scale; // integer scales only: the compositor scales the rest
      width = s.area.width * buffer_scale;
      height = s.area.height * buffer_scale;
    }
    if (!make_scaled(host, s, width, height)) {
      fprintf(stderr, "xpursuit-desktop: cannot make a %dx%d buffer for output %s: %s\n", width,
              height, output.connector.c_str(), strerror(errno));
      free_scaled(s.scaled);
      s.scene = nullptr;
      return false;
    }
  }
  wl_surface_set_buffer_scale(s.surface, buffer_scale);
  s.whole = true;
  s.parts.clear();
  return s.buffer != nullptr;
}

void drop_buffer(Surface &s) {
  if (s.scaled.buffer != nullptr || s.scaled.fd >= 0) {
    free_scaled(s.scaled);
  } else if (s.buffer != nullptr) {
    wl_buffer_destroy(s.buffer);
  }
  s.buffer = nullptr;
  s.scene = nullptr;
  s.shown = false;
  s.parts.clear();
  s.whole = false;
}

void share_damage(Host &host, Scene &scene, const std::vector<XRectangle> &parts) {
  for (Output &output : host.outputs) {
    Surface &s = output.surface;
    if (s.scene != &scene || s.whole) {
      continue;
    }
    for (const XRectangle &part : parts) {
      int x0 = std::max(int(part.x), s.area.x);
      int y0 = std::max(int(part.y), s.area.y);
      int x1 = std::min(part.x + part.width, s.area.x + s.area.width);
      int y1 = std::min(part.y + part.height, s.area.y + s.area.height);
      if (x0 < x1 && y0 < y1) {
        s.parts.push_back({short(x0 - s.area.x), short(y0 - s.area.y),
                           static_cast<unsigned short>(x1 - x0),
                           static_cast<unsigned short>(y1 - y0)});
      }
    }
    // A surface the compositor doesn't ask frames of keeps a bounded list.
    if (s.parts.size() > most_parts) {
      s.parts.clear();
      s.whole = true;
    }
  }
}

void commit_surface(Host &host, Output &output) {
  Surface &s = output.surface;
  if (s.surface == nullptr || !s.configured || s.frame != nullptr || s.buffer == nullptr ||
      s.scene == nullptr || (!s.whole && s.parts.empty() && !s.needs_commit)) {
    return;
  }
  if (!s.shown) {
    // The whole of it is opaque, so the compositor needn't draw what lies under it.
    wl_region *all = wl_compositor_create_region(host.globals.compositor);
    wl_region_add(all, 0, 0, s.area.width, s.area.height);
    wl_surface_set_opaque_region(s.surface, all);
    wl_region_destroy(all);
    s.whole = true;
  }
  // The same buffer again: the compositor reads the damaged parts anew.
  wl_surface_attach(s.surface, s.buffer, 0, 0);
  s.shown = true;
  bool scaled = s.scaled.buffer != nullptr;
  if (s.whole) {
    if (scaled) {
      copy_scaled(s, s.scene->framebuffer,
                  {0, 0, static_cast<unsigned short>(s.area.width),
                   static_cast<unsigned short>(s.area.height)});
    }
    wl_surface_damage_buffer(s.surface, 0, 0, INT32_MAX, INT32_MAX);
  } else {
    for (const XRectangle &part : s.parts) {
      XRectangle changed = scaled ? copy_scaled(s, s.scene->framebuffer, part) : part;
      wl_surface_damage_buffer(s.surface, changed.x, changed.y, changed.width, changed.height);
    }
  }
  s.parts.clear();
  s.whole = false;
  s.frame = wl_surface_frame(s.surface);
  wl_callback_add_listener(s.frame, &frame_listener, &output);
  s.frame_asked_ms = now_ms();
  wl_surface_commit(s.surface);
  s.needs_commit = false;
}

long long frame_overdue_in_ms(const Surface &s) {
  if (s.frame == nullptr) {
    return -1;
  }
  return std::max(0LL, s.frame_asked_ms + frame_patience_ms - now_ms());
}

bool share_framebuffer(Host &host, Scene &scene) {
  Framebuffer &f = scene.framebuffer;
  f.pool = wl_shm_create_pool(host.globals.shm, f.fd, int32_t(f.size));
  return f.pool != nullptr;
}

void unshare_framebuffer(Scene &scene) {
  Framebuffer &f = scene.framebuffer;
  if (f.pool != nullptr) {
    wl_shm_pool_destroy(f.pool);
  }
  if (f.pixels != nullptr) {
    munmap(const_cast<unsigned char *>(f.pixels - f.offset), f.size);
  }
  if (f.fd >= 0) {
    close(f.fd);
  }
  f = Framebuffer();
}

void disconnect_compositor(Host &host) {
  if (host.display == nullptr) {
    return;
  }
  for (Output &output : host.outputs) {
    forget_output(output);
  }
  host.outputs.clear();
  Globals &g = host.globals;
  if (g.viewporter != nullptr) {
    wp_viewporter_destroy(g.viewporter);
  }
  if (g.xdg_outputs != nullptr) {
    zxdg_output_manager_v1_destroy(g.xdg_outputs);
  }
  if (g.layer_shell != nullptr) {
    zwlr_layer_shell_v1_destroy(g.layer_shell);
  }
  if (g.shm != nullptr) {
    wl_shm_destroy(g.shm);
  }
  if (g.compositor != nullptr) {
    wl_compositor_destroy(g.compositor);
  }
  if (g.registry != nullptr) {
    wl_registry_destroy(g.registry);
  }
  g = Globals();
  wl_display_roundtrip(host.display); // the surfaces' destruction done before the host ends
  wl_display_disconnect(host.display);
  host.display = nullptr;
}

bool offers_layer_shell(bool &reached) {
  wl_display *display = wl_display_connect(nullptr);
  reached = display != nullptr;
  if (display == nullptr) {
    return false;
  }
  bool found = false;
  const wl_registry_listener listener = {
      [](void *data, wl_registry *, uint32_t, const char *interface, uint32_t) {
        if (strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0) {
          *static_cast<bool *>(data) = true;
        }
      },
      [](void *, wl_registry *, uint32_t) {}};
  wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &found);
  reached = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return found;
}
