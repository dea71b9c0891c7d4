// SPDX-License-Identifier: MIT
// The compositor's side: its globals and outputs (their places from xdg-output), a layer
// surface on the background layer of each output, the buffers that show a chase's part on
// it (into the framebuffer, or scaled), commits paced by frame callbacks, and every wait
// for the compositor bounded by a deadline. The listeners record what they are told in the
// records; host.cpp reads it there.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/wayland/host.h"

namespace desktop::wayland {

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
constexpr auto frame_patience = milliseconds(500);
// A stop while the host connects: the compositor still has this long to answer, so that a
// stop right after the start ends as cleanly as a later one, and a silent compositor is
// given up at once.
constexpr auto answer_grace = std::chrono::seconds(1);

// ---- Waits --------------------------------------------------------------------------

// Reads and dispatches the compositor's events until `done` holds, the deadline passes,
// the connection fails or `interrupt` gives up.
Wait wait_for(wl_display *display, const bool &done, const TimePoint &deadline,
              const private_scene::Interrupt &interrupt) {
  while (!done) {
    if (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) {
        return Wait::lost;
      }
      continue;
    }
    // What doesn't fit now (a compositor that reads nothing) goes with the next flush.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return Wait::lost;
    }
    pollfd fds[] = {{wl_display_get_fd(display), POLLIN, 0}, {interrupt.fd, POLLIN, 0}};
    int ready = poll(fds, 2, poll_timeout_until(deadline));
    if (ready > 0 && fds[0].revents != 0) {
      if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
        return Wait::lost;
      }
      continue;
    }
    wl_display_cancel_read(display);
    if (ready == 0) {
      return Wait::silent;
    }
    if (ready < 0 && errno != EINTR) {
      return Wait::lost;
    }
    if (ready > 0 && interrupt.give_up && interrupt.give_up()) {
      return Wait::interrupted;
    }
  }
  return Wait::answered;
}

// A round trip: every request sent so far answered, and the events they brought dispatched.
Wait roundtrip(wl_display *display, const TimePoint &deadline,
               const private_scene::Interrupt &interrupt) {
  bool done = false;
  static const wl_callback_listener listener = {
      [](void *data, wl_callback *, uint32_t) { *static_cast<bool *>(data) = true; }};
  Wl<wl_callback> sync(wl_display_sync(display));
  wl_callback_add_listener(sync.get(), &listener, &done);
  return wait_for(display, done, deadline, interrupt);
}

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
  static_cast<Output *>(data)->changed = true;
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
  static_cast<Output *>(data)->changed = true;
}

void xdg_name(void *data, zxdg_output_v1 *, const char *name) {
  static_cast<Output *>(data)->connector = name;
}

void xdg_description(void *, zxdg_output_v1 *, const char *) {}

const zxdg_output_v1_listener xdg_output_listener = {xdg_position, xdg_size, xdg_done, xdg_name,
                                                     xdg_description};

void describe_place(Compositor &compositor, Output &output) {
  if (compositor.globals.xdg_outputs != nullptr && output.xdg_output == nullptr) {
    output.xdg_output.reset(zxdg_output_manager_v1_get_xdg_output(
        compositor.globals.xdg_outputs.get(), output.output.get()));
    zxdg_output_v1_add_listener(output.xdg_output.get(), &xdg_output_listener, &output);
  }
}

// ---- Globals --------------------------------------------------------------------

template <typename T>
T *bind(wl_registry *registry, uint32_t name, const wl_interface &interface, uint32_t version) {
  return static_cast<T *>(wl_registry_bind(registry, name, &interface, version));
}

void global_added(void *data, wl_registry *registry, uint32_t name, const char *interface,
                  uint32_t version) {
  Compositor &compositor = *static_cast<Compositor *>(data);
  Globals &g = compositor.globals;
  auto is = [interface](const wl_interface &known) { return strcmp(interface, known.name) == 0; };
  if (is(wl_compositor_interface) && version >= compositor_version) {
    g.compositor.reset(
        bind<wl_compositor>(registry, name, wl_compositor_interface, compositor_version));
  } else if (is(wl_shm_interface)) {
    g.shm.reset(bind<wl_shm>(registry, name, wl_shm_interface, 1));
  } else if (is(zwlr_layer_shell_v1_interface)) {
    g.layer_shell.reset(
        bind<zwlr_layer_shell_v1>(registry, name, zwlr_layer_shell_v1_interface, 1));
  } else if (is(zxdg_output_manager_v1_interface)) {
    g.xdg_outputs.reset(bind<zxdg_output_manager_v1>(
        registry, name, zxdg_output_manager_v1_interface, std::min(version, xdg_output_version)));
    for (Output &output : compositor.outputs) {
      describe_place(compositor, output);
    }
  } else if (is(wp_viewporter_interface)) {
    g.viewporter.reset(bind<wp_viewporter>(registry, name, wp_viewporter_interface, 1));
  } else if (is(wl_output_interface) && version >= 2) {
    Output &output = compositor.outputs.emplace_back();
    output.name = name;
    output.output.reset(
        bind<wl_output>(registry, name, wl_output_interface, std::min(version, output_version)));
    wl_output_add_listener(output.output.get(), &output_listener, &output);
    describe_place(compositor, output);
    compositor.outputs_changed = true;
  }
}

void global_removed(void *data, wl_registry *, uint32_t name) {
  Compositor &compositor = *static_cast<Compositor *>(data);
  if (std::erase_if(compositor.outputs, [name](const Output &o) { return o.name == name; }) > 0) {
    compositor.outputs_changed = true;
  }
}

const wl_registry_listener registry_listener = {global_added, global_removed};

// ---- The layer surfaces ---------------------------------------------------------------

void frame_done(void *data, wl_callback *, uint32_t) {
  static_cast<Surface *>(data)->pacing = Ready{}; // its callback destroyed with it
}

const wl_callback_listener frame_listener = {frame_done};

void configured(void *data, zwlr_layer_surface_v1 *layer, uint32_t serial, uint32_t width,
                uint32_t height) {
  Output &output = *static_cast<Output *>(data);
  Surface &s = output.surface;
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  if (s.life != SurfaceLife::configured || s.width != int(width) || s.height != int(height)) {
    output.changed = true; // a new mode or scale: the scenes are planned anew
  }
  s.width = int(width);
  s.height = int(height);
  s.life = SurfaceLife::configured;
  // The acknowledgement takes effect with a commit: the same picture again, if no other.
  if (s.shown && s.shown->redraw == Redraw::nothing) {
    s.shown->redraw = Redraw::parts;
  }
}

void closed(void *data, zwlr_layer_surface_v1 *) {
  Output &output = *static_cast<Output *>(data);
  // Its output is going away (or was switched off): the rest play on without it.
  output.surface = Surface();
  output.surface.life = SurfaceLife::closed;
  output.changed = true;
}

const zwlr_layer_surface_v1_listener layer_listener = {configured, closed};

void make_surface(Compositor &compositor, Output &output) {
  const Globals &g = compositor.globals;
  Surface &s = output.surface;
  s = Surface();
  s.surface.reset(wl_compositor_create_surface(g.compositor.get()));
  // An empty input region: every click and touch goes to what lies beneath, the desktop.
  Wl<wl_region> nothing(wl_compositor_create_region(g.compositor.get()));
  wl_surface_set_input_region(s.surface.get(), nothing.get());
  if (g.viewporter != nullptr) {
    s.viewport.reset(wp_viewporter_get_viewport(g.viewporter.get(), s.surface.get()));
  }
  s.layer.reset(zwlr_layer_shell_v1_get_layer_surface(
      g.layer_shell.get(), s.surface.get(), output.output.get(),
      ZWLR_LAYER_SHELL_V1_LAYER_BACKGROUND, "xpursuit"));
  zwlr_layer_surface_v1_add_listener(s.layer.get(), &layer_listener, &output);
  // 0 x 0 anchored to every edge: the output's size, given by the configure.
  zwlr_layer_surface_v1_set_size(s.layer.get(), 0, 0);
  zwlr_layer_surface_v1_set_anchor(
      s.layer.get(), ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                         ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
  zwlr_layer_surface_v1_set_exclusive_zone(s.layer.get(), -1); // under panels too
  zwlr_layer_surface_v1_set_keyboard_interactivity(s.layer.get(), 0);
  wl_surface_commit(s.surface.get()); // no buffer until the scene is planned
  s.life = SurfaceLife::waiting;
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

// A width x height buffer showing `area`; false with errno set.
bool make_scaled(const Compositor &compositor, ScaledBuffer &b, const Rect &area, int width,
                 int height) {
  b.width = width;
  b.height = height;
  b.stride = width * 4;
  size_t size = size_t(b.stride) * size_t(height);
  b.fd.reset(memfd_create("xpursuit-desktop-scaled", MFD_CLOEXEC));
  if (!b.fd || ftruncate(b.fd.get(), off_t(size)) != 0) {
    return false;
  }
  b.pixels = private_scene::map_shared(b.fd.get(), size, PROT_READ | PROT_WRITE);
  if (!b.pixels) {
    return false;
  }
  b.columns = nearest(width, area.width);
  b.rows = nearest(height, area.height);
  b.pool.reset(wl_shm_create_pool(compositor.globals.shm.get(), b.fd.get(), int32_t(size)));
  b.buffer.reset(
      wl_shm_pool_create_buffer(b.pool.get(), 0, width, height, b.stride, WL_SHM_FORMAT_XRGB8888));
  return true;
}

// Copies what `part` (of the shown area) shows into the scaled buffer, and returns the
// buffer's rectangle that changed.
Rect copy_scaled(const Shown &shown, const ScaledBuffer &b, const Rect &part) {
  const Rect &area = shown.area;
  const private_scene::Scene &scene = shown.chase->scene;
  // The buffer's columns and rows that show the part: a pixel more on each side than the
  // proportion gives, then each pixel takes what the map says, so none is wrong.
  auto first = [](int logical, int count, int total) {
    return std::clamp(int(int64_t(logical) * count / total) - 1, 0, count);
  };
  auto end = [](int logical, int count, int total) {
    return std::clamp(int((int64_t(logical) * count + total - 1) / total) + 1, 0, count);
  };
  int x0 = first(part.x, b.width, area.width);
  int x1 = end(part.x + part.width, b.width, area.width);
  int y0 = first(part.y, b.height, area.height);
  int y1 = end(part.y + part.height, b.height, area.height);
  const unsigned char *screen = private_scene::pixels(scene);
  size_t screen_stride = size_t(private_scene::stride(scene));
  for (int y = y0; y < y1; ++y) {
    const auto *from = reinterpret_cast<const uint32_t *>(
        screen + size_t(area.y + b.rows[size_t(y)]) * screen_stride + size_t(area.x) * 4);
    auto *to = reinterpret_cast<uint32_t *>(b.pixels.bytes() + size_t(y) * size_t(b.stride));
    for (int x = x0; x < x1; ++x) {
      to[x] = from[b.columns[size_t(x)]];
    }
  }
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// The buffer a surface attaches, whichever owns it.
wl_buffer *buffer_of(const Shown &shown) {
  return std::visit([](const auto &b) { return b.buffer.get(); }, shown.buffer);
}

// Commits all of the shown area, or its parts, into the buffer and as the surface's damage.
void draw(wl_surface *surface, Shown &shown) {
  auto *scaled = std::get_if<ScaledBuffer>(&shown.buffer);
  if (shown.redraw == Redraw::first || shown.redraw == Redraw::whole) {
    if (scaled != nullptr) {
      copy_scaled(shown, *scaled, {0, 0, shown.area.width, shown.area.height});
    }
    wl_surface_damage_buffer(surface, 0, 0, INT32_MAX, INT32_MAX);
    return;
  }
  for (const Rect &part : shown.parts) {
    Rect changed = scaled != nullptr ? copy_scaled(shown, *scaled, part) : part;
    wl_surface_damage_buffer(surface, changed.x, changed.y, changed.width, changed.height);
  }
}

} // namespace

void Proxy::operator()(wl_display *display) const {
  wl_display_disconnect(display);
}
void Proxy::operator()(wl_registry *registry) const {
  wl_registry_destroy(registry);
}
void Proxy::operator()(wl_compositor *compositor) const {
  wl_compositor_destroy(compositor);
}
void Proxy::operator()(wl_shm *shm) const {
  wl_shm_destroy(shm);
}
void Proxy::operator()(wl_shm_pool *pool) const {
  wl_shm_pool_destroy(pool);
}
void Proxy::operator()(wl_buffer *buffer) const {
  wl_buffer_destroy(buffer);
}
void Proxy::operator()(wl_surface *surface) const {
  wl_surface_destroy(surface);
}
void Proxy::operator()(wl_region *region) const {
  wl_region_destroy(region);
}
void Proxy::operator()(wl_callback *callback) const {
  wl_callback_destroy(callback);
}
void Proxy::operator()(wl_output *output) const {
  if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
    wl_output_release(output);
  } else {
    wl_output_destroy(output);
  }
}
void Proxy::operator()(zwlr_layer_shell_v1 *layer_shell) const {
  zwlr_layer_shell_v1_destroy(layer_shell);
}
void Proxy::operator()(zwlr_layer_surface_v1 *layer) const {
  zwlr_layer_surface_v1_destroy(layer);
}
void Proxy::operator()(zxdg_output_manager_v1 *manager) const {
  zxdg_output_manager_v1_destroy(manager);
}
void Proxy::operator()(zxdg_output_v1 *output) const {
  zxdg_output_v1_destroy(output);
}
void Proxy::operator()(wp_viewporter *viewporter) const {
  wp_viewporter_destroy(viewporter);
}
void Proxy::operator()(wp_viewport *viewport) const {
  wp_viewport_destroy(viewport);
}

Wait connect_compositor(Compositor &compositor, Duration patience,
                        const private_scene::Interrupt &interrupt) {
  TimePoint deadline = Clock::now() + patience;
  bool stopped = false;
  const private_scene::Interrupt served = {
      interrupt.fd, [&] {
        if (interrupt.give_up && interrupt.give_up() && !stopped) {
          stopped = true;
          deadline = std::min(deadline, Clock::now() + answer_grace);
        }
        return false;
      }};
  compositor.display.reset(wl_display_connect(nullptr));
  if (compositor.display == nullptr) {
    fprintf(stderr, "xpursuit-desktop: cannot connect to the Wayland compositor on %s: %s\n",
            display_shown(), strerror(errno));
    return Wait::lost;
  }
  wl_display *display = compositor.display.get();
  compositor.globals.registry.reset(wl_display_get_registry(display));
  wl_registry_add_listener(compositor.globals.registry.get(), &registry_listener, &compositor);
  // The globals, then what the outputs tell of themselves.
  Wait wait = roundtrip(display, deadline, served);
  if (wait == Wait::answered) {
    wait = roundtrip(display, deadline, served);
  }
  if (wait == Wait::silent) {
    compositor.link = Link::lost;
    fprintf(stderr, "xpursuit-desktop: the Wayland compositor on %s did not answer %s: given up\n",
            display_shown(),
            stopped
                ? "before the stop"
                : ("within " +
                   std::to_string(std::chrono::ceil<std::chrono::seconds>(patience).count()) + " s")
                      .c_str());
  } else if (wait == Wait::lost) {
    compositor.link = Link::lost;
    fprintf(stderr, "xpursuit-desktop: the Wayland compositor on %s did not answer\n",
            display_shown());
  }
  return wait;
}

Globals::Check check_globals(const Compositor &compositor) {
  const Globals &g = compositor.globals;
  if (g.layer_shell == nullptr) {
    // GNOME's compositor and weston have no layer shell, and nothing else puts a client's
    // surface under the windows: the caller looks for another way.
    return Globals::Check::no_layer_shell;
  }
  if (g.compositor == nullptr || g.shm == nullptr) {
    fprintf(stderr,
            "xpursuit-desktop: the Wayland compositor on %s lacks wl_compositor 4 or "
            "wl_shm\n",
            display_shown());
    return Globals::Check::lacking;
  }
  return Globals::Check::usable;
}

bool take_layout_news(Compositor &compositor) {
  bool news = std::exchange(compositor.outputs_changed, false);
  for (Output &output : compositor.outputs) {
    news = std::exchange(output.changed, false) || news;
  }
  return news;
}

void make_surfaces(Compositor &compositor) {
  for (Output &output : compositor.outputs) {
    if (output.surface.life == SurfaceLife::none) {
      make_surface(compositor, output);
    }
  }
}

bool layout_known(const Compositor &compositor) {
  bool any = false;
  for (const Output &output : compositor.outputs) {
    const Surface &s = output.surface;
    switch (s.life) {
    case SurfaceLife::closed:
      continue;
    case SurfaceLife::none:
    case SurfaceLife::waiting:
      return false;
    case SurfaceLife::configured:
      if (s.width <= 0 || s.height <= 0) {
        return false;
      }
      any = true;
      break;
    }
  }
  return any;
}

Rect output_area(const Output &output) {
  return {output.x, output.y, output.surface.width, output.surface.height};
}

bool share_framebuffer(Compositor &compositor, Chase &chase) {
  const private_scene::Framebuffer &f = chase.scene.framebuffer;
  chase.pool.reset(
      wl_shm_create_pool(compositor.globals.shm.get(), f.fd.get(), int32_t(f.mapping.size())));
  return chase.pool != nullptr;
}

bool show_scene(Compositor &compositor, Output &output, Chase &chase, const Rect &area) {
  Surface &s = output.surface;
  const private_scene::Framebuffer &f = chase.scene.framebuffer;
  s.shown.reset();
  Shown &shown = s.shown.emplace();
  shown.chase = &chase;
  // The part of the screen it shows, within the screen: the layout and the surface's size
  // agree once the changes settle, and until then the next plan mends what this clips.
  shown.area.x = std::clamp(area.x, 0, f.width - 1);
  shown.area.y = std::clamp(area.y, 0, f.height - 1);
  shown.area.width = std::min(area.width, f.width - shown.area.x);
  shown.area.height = std::min(area.height, f.height - shown.area.y);
  int width = 0, height = 0;
  physical_size(output, width, height);
  int buffer_scale = 1;
  if (width == area.width && height == area.height) {
    size_t offset = f.offset + size_t(shown.area.y) * size_t(f.stride) + size_t(shown.area.x) * 4;
    shown.buffer = SharedBuffer{Wl<wl_buffer>(
        wl_shm_pool_create_buffer(chase.pool.get(), int32_t(offset), shown.area.width,
                                  shown.area.height, f.stride, WL_SHM_FORMAT_XRGB8888))};
    if (s.viewport != nullptr) {
      wp_viewport_set_destination(s.viewport.get(), -1, -1);
    }
  } else {
    if (s.viewport != nullptr) {
      // The buffer at the output's resolution, shown at the surface's logical size. A
      // compositor whose logical size is the mode divided by the scale, cut to whole pixels,
      // draws the surface over its logical size times the scale: a buffer of just that size
      // is mapped one to one. The scale is the smaller of the two ratios, which the cut
      // makes no smaller than the true one.
      double scale = std::min(double(width) / area.width, double(height) / area.height);
      wp_viewport_set_destination(s.viewport.get(), shown.area.width, shown.area.height);
      width = std::max(1, int(std::lround(shown.area.width * scale)));
      height = std::max(1, int(std::lround(shown.area.height * scale)));
    } else {
      buffer_scale = output.scale; // integer scales only: the compositor scales the rest
      width = shown.area.width * buffer_scale;
      height = shown.area.height * buffer_scale;
    }
    ScaledBuffer &scaled = shown.buffer.emplace<ScaledBuffer>();
    if (!make_scaled(compositor, scaled, shown.area, width, height)) {
      fprintf(stderr, "xpursuit-desktop: cannot make a %dx%d buffer for output %s: %s\n", width,
              height, output.connector.c_str(), strerror(errno));
      s.shown.reset();
      return false;
    }
  }
  wl_surface_set_buffer_scale(s.surface.get(), buffer_scale);
  return buffer_of(shown) != nullptr;
}

void share_damage(Compositor &compositor, const Chase &chase, const std::vector<Rect> &parts) {
  for (Output &output : compositor.outputs) {
    std::optional<Shown> &shown = output.surface.shown;
    if (!shown || shown->chase != &chase || shown->redraw == Redraw::whole ||
        shown->redraw == Redraw::first) {
      continue;
    }
    for (const Rect &part : parts) {
      Rect inside = intersect(part, shown->area);
      if (!inside.empty()) {
        shown->parts.push_back(
            {inside.x - shown->area.x, inside.y - shown->area.y, inside.width, inside.height});
        shown->redraw = Redraw::parts;
      }
    }
    // A surface the compositor doesn't ask frames of keeps a bounded list.
    if (shown->parts.size() > most_parts) {
      shown->parts.clear();
      shown->redraw = Redraw::whole;
    }
  }
}

void commit_surface(Compositor &compositor, Output &output) {
  Surface &s = output.surface;
  if (s.life != SurfaceLife::configured || !std::holds_alternative<Ready>(s.pacing) || !s.shown) {
    return;
  }
  Shown &shown = *s.shown;
  wl_surface *surface = s.surface.get();
  switch (shown.redraw) {
  case Redraw::nothing:
    return;
  case Redraw::first: {
    // The whole of it is opaque, so the compositor needn't draw what lies under it.
    Wl<wl_region> all(wl_compositor_create_region(compositor.globals.compositor.get()));
    wl_region_add(all.get(), 0, 0, shown.area.width, shown.area.height);
    wl_surface_set_opaque_region(surface, all.get());
    break;
  }
  case Redraw::whole:
  case Redraw::parts:
    break;
  }
  // The same buffer again: the compositor reads the damaged parts anew.
  wl_surface_attach(surface, buffer_of(shown), 0, 0);
  draw(surface, shown);
  shown.parts.clear();
  shown.redraw = Redraw::nothing;
  FrameDue &due = s.pacing.emplace<FrameDue>();
  due.callback.reset(wl_surface_frame(surface));
  due.asked = Clock::now();
  wl_callback_add_listener(due.callback.get(), &frame_listener, &s);
  wl_surface_commit(surface);
}

TimePoint frame_overdue_at(const Surface &surface) {
  if (const auto *due = std::get_if<FrameDue>(&surface.pacing)) {
    return due->asked + frame_patience;
  }
  return never;
}

bool flush(Compositor &compositor) {
  return wl_display_flush(compositor.display.get()) >= 0 || errno == EAGAIN;
}

Wait disconnect_compositor(Compositor &compositor, Duration patience) {
  if (compositor.display == nullptr) {
    return Wait::answered;
  }
  compositor.outputs.clear();
  compositor.globals = Globals();
  Wait wait = Wait::lost;
  if (compositor.link == Link::connected) {
    // The surfaces' destruction done before the host lets go of its lock.
    wait = roundtrip(compositor.display.get(), Clock::now() + patience, {});
    if (wait == Wait::silent) {
      fprintf(stderr,
              "xpursuit-desktop: the Wayland compositor on %s did not answer within %d s of the "
              "end: given up\n",
              display_shown(), int(std::chrono::ceil<std::chrono::seconds>(patience).count()));
    }
  }
  compositor.display.reset();
  return wait;
}

bool offers_layer_shell(bool &reached, TimePoint deadline) {
  Wl<wl_display> display(wl_display_connect(nullptr));
  reached = display != nullptr;
  if (display == nullptr) {
    return false;
  }
  bool found = false;
  static const wl_registry_listener listener = {
      [](void *data, wl_registry *, uint32_t, const char *interface, uint32_t) {
        if (strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0) {
          *static_cast<bool *>(data) = true;
        }
      },
      [](void *, wl_registry *, uint32_t) {}};
  Wl<wl_registry> registry(wl_display_get_registry(display.get()));
  wl_registry_add_listener(registry.get(), &listener, &found);
  reached = roundtrip(display.get(), deadline, {}) == Wait::answered;
  return found;
}

} // namespace desktop::wayland
