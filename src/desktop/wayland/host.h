// SPDX-License-Identifier: MIT
// The Wayland back end: private scenes (src/desktop/private_scene) shown as a layer-shell
// compositor's wallpaper through layer surfaces, one on each output; the records of what
// the host owns there and the functions over them.
//
// One scene spans the outputs as an X screen spans monitors: the private screen is the
// bounding box of the outputs' layout in logical pixels, and each output's surface shows its
// own rectangle of it. With --each-output every output has a scene (a private server and an
// xpursuit) of its own, of that output's size; so do outputs placed so far apart that the
// box would be mostly gaps or past X's 16-bit coordinates.
//
// The picture is not copied on an output of scale 1: the scene's screen file is the wl_shm
// pool of the buffers the surfaces show, each starting at its output's rectangle and using
// the screen's row stride. The protocol wants a committed buffer left alone until the
// compositor releases it; these are written by Xvfb all along, so at worst the compositor
// reads a sprite half drawn and shows it torn for one frame, which the next frame repairs.
// Two buffers with the changed rectangles copied into them would keep the rule at the
// price of a copy per frame, and of a host that reads every pixel drawn: the shared buffer
// is cheaper, and a wallpaper's single torn frame is not worth that.
//
// An output whose pixels are smaller than logical ones (scale 2, or 1.5) gets a buffer of
// the host's own at its full resolution, into which the changed parts are copied, every
// pixel of the scene as a block of the output's pixels (nearest neighbour): the compositor
// then shows the buffer pixel for pixel and its filter never blurs the scene.
//
// The files, read from the top: host.cpp (start-up, the loop, the scenes' plan and the
// stop) uses compositor.cpp (globals, outputs, surfaces, buffers, commits), lock.cpp (one
// host per display, --stop) and needed.cpp (--needed); none of them calls back up.
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/clock.h"
#include "desktop/ending.h"
#include "desktop/geometry.h"
#include "desktop/options.h"
#include "desktop/picture.h"
#include "desktop/private_scene/owners.h"
#include "desktop/private_scene/scene.h"
#include "viewporter-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace desktop::wayland {

using private_scene::Mapping;

// Ends each kind of wl proxy the host holds with its destructor request (compositor.cpp);
// the display is disconnected. Out of line: the generated destructors are static inline.
struct Proxy {
  void operator()(wl_display *display) const;
  void operator()(wl_registry *registry) const;
  void operator()(wl_compositor *compositor) const;
  void operator()(wl_shm *shm) const;
  void operator()(wl_shm_pool *pool) const;
  void operator()(wl_buffer *buffer) const;
  void operator()(wl_surface *surface) const;
  void operator()(wl_region *region) const;
  void operator()(wl_callback *callback) const;
  void operator()(wl_output *output) const; // released from version 3
  void operator()(zwlr_layer_shell_v1 *layer_shell) const;
  void operator()(zwlr_layer_surface_v1 *layer) const;
  void operator()(zxdg_output_manager_v1 *manager) const;
  void operator()(zxdg_output_v1 *output) const;
  void operator()(wp_viewporter *viewporter) const;
  void operator()(wp_viewport *viewport) const;
};
template <typename T> using Wl = std::unique_ptr<T, Proxy>;

// ---- The records ----------------------------------------------------------------

// The compositor's globals the host binds.
struct Globals {
  Wl<wl_registry> registry;
  Wl<wl_compositor> compositor; // version 4 or more: damage_buffer
  Wl<wl_shm> shm;
  Wl<zwlr_layer_shell_v1> layer_shell;
  // Where offered: the outputs' positions, and buffers for fractional scales.
  Wl<zxdg_output_manager_v1> xdg_outputs;
  Wl<wp_viewporter> viewporter;
  // What the globals allow: the wallpaper, nothing (no layer shell: another way is looked
  // for), or too little (said on stderr).
  enum class Check { usable, no_layer_shell, lacking };
};

// A buffer of the host's own at an output's full resolution, and for each of its columns
// and rows the scene's column and row that it shows.
struct ScaledBuffer {
  Fd fd;
  Mapping pixels;
  int width = 0, height = 0, stride = 0;
  std::vector<int> columns, rows;
  Wl<wl_shm_pool> pool;
  Wl<wl_buffer> buffer;
};

// A buffer into the scene's framebuffer pool, its rectangle of the screen.
struct SharedBuffer {
  Wl<wl_buffer> buffer;
};

// What a surface commits next.
enum class Redraw {
  nothing,
  parts, // the parts listed
  whole, // all of it
  first, // a new buffer: all of it, and its opaque region
};

struct Chase;

// What a surface shows: its rectangle of a chase's screen, through one buffer.
struct Shown {
  Chase *chase = nullptr;
  Rect area; // of the screen
  std::variant<SharedBuffer, ScaledBuffer> buffer;
  Redraw redraw = Redraw::first;
  std::vector<Rect> parts; // drawn since its last commit, in the area's coordinates
};

enum class SurfaceLife {
  none,       // not made yet
  waiting,    // made, its first configure not come yet
  configured, // the configure acknowledged: it has the output's logical size
  closed,     // the compositor took it away: none again on this output
};

// Whether the compositor's frame callback of the last commit is due.
struct Ready {};
struct FrameDue {
  Wl<wl_callback> callback;
  TimePoint asked; // when the commit was made
};

// The layer surface that shows a scene on one output.
struct Surface {
  Wl<wl_surface> surface;
  Wl<zwlr_layer_surface_v1> layer;
  Wl<wp_viewport> viewport; // a scaled buffer's size in logical pixels
  SurfaceLife life = SurfaceLife::none;
  int width = 0, height = 0; // what the last configure gave: the output's logical size
  std::variant<Ready, FrameDue> pacing;
  std::optional<Shown> shown; // none: what it showed last stays until the next
};

// An output the compositor announced, what it told of it, and the surface on it.
struct Output {
  uint32_t name = 0; // the registry's name for it
  Wl<wl_output> output;
  Wl<zxdg_output_v1> xdg_output;
  std::string connector; // "HEADLESS-1", "DP-2", where told
  int x = 0, y = 0;      // its place in the layout, logical pixels
  int mode_width = 0;    // its current mode, the output's own pixels, before the transform
  int mode_height = 0;
  int transform = 0;    // wl_output's: odd values turn it a quarter
  int scale = 1;        // wl_output's integer scale
  bool changed = false; // told something new since the host last looked
  Surface surface;
};

enum class Link { connected, lost };

// The connection to the compositor and what it announced.
struct Compositor {
  Wl<wl_display> display;
  Globals globals;
  std::list<Output> outputs;    // in the order announced; listeners hold their addresses
  bool outputs_changed = false; // one came or went since the host last looked
  Link link = Link::connected;
};

enum class Fate {
  planned, // the layout has it
  retired, // ended for another of a new size, or for its output's going
};

// One chase: a private scene of its area's size, and its screen as the compositor's pool.
struct Chase {
  Rect area;                // the part of the layout it shows
  uint32_t output_name = 0; // with --each-output, the output it belongs to
  private_scene::Scene scene;
  Wl<wl_shm_pool> pool;
  Fate fate = Fate::planned;
  EndWatch retired_end; // retired: its xpursuit is killed once out of patience
};

// The lock that makes one host per Wayland compositor, named after its socket.
struct Lock {
  std::string path; // private_directory_parent()/xpursuit-desktop-socket-<dev>-<inode>.lock
  Fd fd;            // flock'ed while the host runs
};

// The host's course: playing, or on its way to its end.
enum class Course {
  running,
  stopping, // a stop signal came: every xpursuit is asked to end
  failing,  // the compositor or Xvfb went away: exit status 1 at the end
};

struct Host {
  Compositor compositor;
  bool each_output = false;  // --each-output: a scene per output
  bool told_apart = false;   // that outputs far apart play a scene each, said once
  std::list<Chase> chases;   // surfaces hold their addresses
  TimePoint settled = never; // when the outputs' last change will have settled
  std::string program;       // xpursuit
  Wallpaper wallpaper;       // --wallpaper, decoded for each scene that starts; none without one
  Lock lock;
  Fd signal_fd;
  Course course = Course::running;
  int exit_status = 0;
  EndWatch stop_end; // of the stop: out of patience, xpursuit and Xvfb are killed
};

// ---- The compositor (compositor.cpp) ------------------------------------------------

// How a wait for the compositor ends.
enum class Wait { answered, silent, lost, interrupted };

// Connects and binds the globals, and waits as long as `patience` for what the outputs tell
// of themselves. `interrupt` is served meanwhile; once it tells of a stop, the compositor
// has a moment more to answer. Answered, silent or lost (then said on stderr).
Wait connect_compositor(Compositor &compositor, Duration patience,
                        const private_scene::Interrupt &interrupt);
// After a connection: whether the compositor offers what the host needs.
Globals::Check check_globals(const Compositor &compositor);
// Whether an output came, went or told something new since the last call.
bool take_layout_news(Compositor &compositor);
// Makes a layer surface on every output that has none yet.
void make_surfaces(Compositor &compositor);
// Whether every output has told its place and its surface's size, so that the layout is
// known; and an output's rectangle of it.
bool layout_known(const Compositor &compositor);
Rect output_area(const Output &output);
// Shows `area` of the chase's screen on the output: a buffer into the framebuffer, or a
// scaled one of its own; false after saying why it could not.
bool show_scene(Compositor &compositor, Output &output, Chase &chase, const Rect &area);
// The chase's framebuffer as a pool, for show_scene.
bool share_framebuffer(Compositor &compositor, Chase &chase);
// The chase's parts drawn since the last call, given to every surface that shows it.
void share_damage(Compositor &compositor, const Chase &chase, const std::vector<Rect> &parts);
// Commits what the surface has to show, asking for the next frame; nothing while a frame
// is due.
void commit_surface(Compositor &compositor, Output &output);
// When the last commit's frame is overdue, the compositor showing the surface nowhere;
// never when no frame is due.
TimePoint frame_overdue_at(const Surface &surface);
// Sends what is queued; false when the connection failed.
bool flush(Compositor &compositor);
// Destroys the surfaces and the globals, waits as long as `patience` for the compositor to
// have done so (said on stderr when it is silent), and disconnects.
Wait disconnect_compositor(Compositor &compositor, Duration patience);
// Whether the compositor on $WAYLAND_DISPLAY offers the layer shell, asked until
// `deadline`; `reached` tells whether one answered at all.
bool offers_layer_shell(bool &reached, TimePoint deadline);

// ---- One host per display (lock.cpp) ------------------------------------------------

// Takes the display's lock, clearing what a host killed before left there; false after
// saying which host runs already.
bool take_lock(Lock &lock);
// Writes the pid, the machine and the private directories into the lock file.
void describe_in_lock(const Lock &lock, const std::vector<std::string> &directories);
// Removes the lock file and lets go of the lock.
void release_lock(Lock &lock);
// --stop: signals the display's host after checking it is ours; waits for its end.
int stop_running_host();
// The display's name as the host's messages give it.
const char *display_shown();

// ---- --needed (needed.cpp) -----------------------------------------------------------

// Always needed on Wayland, where the X root is never on the screen; the line says whether
// the compositor offers the layer shell (scripts/run reads it).
int report_needed_on_wayland();

} // namespace desktop::wayland
