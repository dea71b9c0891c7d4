// SPDX-License-Identifier: MIT
// The compositor's side: its globals and outputs, the layer surface on the background layer,
// the framebuffer as its buffer, and commits paced by frame callbacks.
#include <time.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/wayland/host.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace {

// damage_buffer came with version 4 of wl_compositor.
constexpr uint32_t compositor_version = 4;
// Past this many rectangles, one damage of the whole buffer costs the compositor less.
constexpr size_t most_parts = 64;
// A frame callback later than this: the compositor shows the surface nowhere (a fullscreen
// window covers it, its output is off). A loaded machine may go past it now and then,
// which costs a pause and a resume, nothing more.
constexpr long long frame_patience_ms = 500;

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
  } else if (strcmp(interface, wl_output_interface.name) == 0) {
    auto *output =
        static_cast<wl_output *>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    host.outputs.push_back({name, output});
  }
}

void global_removed(void *data, wl_registry *, uint32_t name) {
  Host &host = *static_cast<Host *>(data);
  auto gone = std::find_if(host.outputs.begin(), host.outputs.end(),
                           [name](const Output &output) { return output.name == name; });
  if (gone != host.outputs.end()) {
    // The surface on it, if any, is told by its own closed event.
    wl_output_destroy(gone->output);
    host.outputs.erase(gone);
  }
}

const wl_registry_listener registry_listener = {global_added, global_removed};

// ---- The layer surface ------------------------------------------------------------

// The first attach on a surface; the whole of it is opaque, so the compositor needn't draw
// what lies under it.
void attach(Host &host) {
  Surface &s = host.surface;
  wl_region *all = wl_compositor_create_region(host.globals.compositor);
  wl_region_add(all, 0, 0, host.framebuffer.width, host.framebuffer.height);
  wl_surface_set_opaque_region(s.surface, all);
  wl_region_destroy(all);
  wl_surface_attach(s.surface, host.framebuffer.buffer, 0, 0);
  s.shown = true;
}

void frame_done(void *data, wl_callback *callback, uint32_t) {
  Host &host = *static_cast<Host *>(data);
  wl_callback_destroy(callback);
  host.surface.frame = nullptr;
  resume_scene(host); // shown again after a pause
}

const wl_callback_listener frame_listener = {frame_done};

void commit(Host &host) {
  Surface &s = host.surface;
  if (s.frame == nullptr) {
    s.frame = wl_surface_frame(s.surface);
    wl_callback_add_listener(s.frame, &frame_listener, &host);
    s.frame_asked_ms = now_ms();
  }
  wl_surface_commit(s.surface);
  s.needs_commit = false;
}

void configured(void *data, zwlr_layer_surface_v1 *layer, uint32_t serial, uint32_t width,
                uint32_t height) {
  Host &host = *static_cast<Host *>(data);
  Surface &s = host.surface;
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  // A later size is the output's new mode: the screen keeps its size and shows from the
  // top left corner (following such changes belongs with several outputs).
  s.width = int(width);
  s.height = int(height);
  s.configured = true;
  s.needs_commit = true;
  if (host.framebuffer.buffer != nullptr) {
    attach(host);
    wl_surface_damage_buffer(s.surface, 0, 0, INT32_MAX, INT32_MAX);
    commit(host);
  }
}

void closed(void *data, zwlr_layer_surface_v1 *) {
  Host &host = *static_cast<Host *>(data);
  // Its output went away (or was switched off): nothing shows the scene until an output
  // comes, so it pauses. The host goes on.
  destroy_surface(host);
  pause_scene(host);
}

const zwlr_layer_surface_v1_listener layer_listener = {configured, closed};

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
  if (wl_display_roundtrip(host.display) < 0) {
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

void make_surface(Host &host) {
  Surface &s = host.surface;
  if (s.surface != nullptr || host.outputs.empty()) {
    return;
  }
  s = Surface();
  s.output_name = host.outputs.front().name;
  s.surface = wl_compositor_create_surface(host.globals.compositor);
  // An empty input region: every click and touch goes to what lies beneath, the desktop.
  wl_region *nothing = wl_compositor_create_region(host.globals.compositor);
  wl_surface_set_input_region(s.surface, nothing);
  wl_region_destroy(nothing);
  s.layer = zwlr_layer_shell_v1_get_layer_surface(host.globals.layer_shell, s.surface,
                                                  host.outputs.front().output,
                                                  ZWLR_LAYER_SHELL_V1_LAYER_BACKGROUND, "xpursuit");
  zwlr_layer_surface_v1_add_listener(s.layer, &layer_listener, &host);
  // 0 x 0 anchored to every edge: the output's size, given by the first configure.
  zwlr_layer_surface_v1_set_size(s.layer, 0, 0);
  zwlr_layer_surface_v1_set_anchor(
      s.layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                   ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
  zwlr_layer_surface_v1_set_exclusive_zone(s.layer, -1); // under panels too
  zwlr_layer_surface_v1_set_keyboard_interactivity(s.layer, 0);
  wl_surface_commit(s.surface); // no buffer until the first configure
}

void destroy_surface(Host &host) {
  Surface &s = host.surface;
  if (s.frame != nullptr) {
    wl_callback_destroy(s.frame);
  }
  if (s.layer != nullptr) {
    zwlr_layer_surface_v1_destroy(s.layer);
  }
  if (s.surface != nullptr) {
    wl_surface_destroy(s.surface);
  }
  s = Surface();
}

void commit_parts(Host &host, const std::vector<XRectangle> &parts, bool whole) {
  Surface &s = host.surface;
  if (s.surface == nullptr || !s.configured || host.framebuffer.buffer == nullptr) {
    return;
  }
  if (!s.shown) {
    attach(host);
    whole = true;
  } else if (!whole && parts.empty() && !s.needs_commit) {
    return;
  } else {
    // The same buffer again: the compositor reads the damaged parts anew.
    wl_surface_attach(s.surface, host.framebuffer.buffer, 0, 0);
  }
  if (whole || parts.size() > most_parts) {
    wl_surface_damage_buffer(s.surface, 0, 0, INT32_MAX, INT32_MAX);
  } else {
    for (const XRectangle &part : parts) {
      wl_surface_damage_buffer(s.surface, part.x, part.y, part.width, part.height);
    }
  }
  commit(host);
}

long long frame_overdue_in_ms(const Host &host) {
  const Surface &s = host.surface;
  if (s.frame == nullptr || host.course.paused) {
    return -1;
  }
  return std::max(0LL, s.frame_asked_ms + frame_patience_ms - now_ms());
}

bool share_framebuffer(Host &host) {
  Framebuffer &f = host.framebuffer;
  f.pool = wl_shm_create_pool(host.globals.shm, f.fd, int32_t(f.size));
  f.buffer = wl_shm_pool_create_buffer(f.pool, int32_t(f.offset), f.width, f.height, f.stride,
                                       WL_SHM_FORMAT_XRGB8888);
  return f.pool != nullptr && f.buffer != nullptr;
}

void unshare_framebuffer(Host &host) {
  Framebuffer &f = host.framebuffer;
  if (f.buffer != nullptr) {
    wl_buffer_destroy(f.buffer);
    f.buffer = nullptr;
  }
  if (f.pool != nullptr) {
    wl_shm_pool_destroy(f.pool);
    f.pool = nullptr;
  }
}

void disconnect_compositor(Host &host) {
  if (host.display == nullptr) {
    return;
  }
  for (Output &output : host.outputs) {
    wl_output_destroy(output.output);
  }
  host.outputs.clear();
  Globals &g = host.globals;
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
  wl_display_roundtrip(host.display); // the surface's destruction done before the host ends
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
