// SPDX-License-Identifier: MIT
// The Wayland back end: xpursuit on a private X server (Xvfb) whose framebuffer is shown as
// the compositor's wallpaper through layer-shell surfaces, one on each output; the records
// of what the host owns there and the functions over them.
//
// One scene spans the outputs as an X screen spans monitors: the private screen is the
// bounding box of the outputs' layout in logical pixels, and each output's surface shows its
// own rectangle of it. With --each-output every output has a scene (a private server and an
// xpursuit) of its own, of that output's size.
//
// The picture is not copied on an output of scale 1: Xvfb keeps its screen in a file
// (-fbdir), and that file is the wl_shm pool of the buffers the surfaces show, each starting
// at its output's rectangle and using the screen's row stride. The protocol wants a committed
// buffer left alone until the compositor releases it; these are written by Xvfb all along, so
// at worst the compositor reads a sprite half drawn and shows it torn for one frame, which
// the next frame repairs. Two buffers with the changed rectangles copied into them would keep
// the rule at the price of a copy per frame, and of a host that reads every pixel drawn: the
// shared buffer is cheaper, and a wallpaper's single torn frame is not worth that.
//
// An output whose pixels are smaller than logical ones (scale 2, or 1.5) gets a buffer of the
// host's own at its full resolution, into which the changed parts are copied, every pixel of
// the scene as a block of the output's pixels (nearest neighbour): the compositor then shows
// the buffer pixel for pixel and its filter never blurs the scene.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "desktop/child.h"
#include "desktop/options.h"
#include "desktop/picture.h"

struct wl_buffer;
struct wl_callback;
struct wl_compositor;
struct wl_display;
struct wl_output;
struct wl_registry;
struct wl_shm;
struct wl_shm_pool;
struct wl_surface;
struct wp_viewport;
struct wp_viewporter;
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

// ---- The records ----------------------------------------------------------------

// The compositor's globals the host binds.
struct Globals {
  wl_registry *registry = nullptr;
  wl_compositor *compositor = nullptr; // version 4 or more: damage_buffer
  wl_shm *shm = nullptr;
  zwlr_layer_shell_v1 *layer_shell = nullptr;
  zxdg_output_manager_v1 *xdg_outputs = nullptr; // where offered: the outputs' positions
  wp_viewporter *viewporter = nullptr;           // where offered: buffers for fractional scales
};

// A rectangle in logical pixels: of the outputs' layout, or of a scene's screen.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area &) const = default;
};

// A buffer of the host's own at an output's full resolution, and for each of its columns
// and rows the scene's column and row that it shows.
struct ScaledBuffer {
  int fd = -1;
  unsigned char *pixels = nullptr; // mapped: size bytes
  size_t size = 0;
  int width = 0, height = 0, stride = 0;
  std::vector<int> columns, rows;
  wl_shm_pool *pool = nullptr;
  wl_buffer *buffer = nullptr;
};

struct Scene;

// The layer surface that shows a scene on one output.
struct Surface {
  wl_surface *surface = nullptr;
  zwlr_layer_surface_v1 *layer = nullptr;
  wp_viewport *viewport = nullptr; // a scaled buffer's size in logical pixels
  int width = 0, height = 0;       // what the last configure gave: the output's logical size
  bool configured = false;         // a configure came and was acknowledged
  bool needs_commit = false;       // a configure is acknowledged but not committed yet
  bool closed = false;             // the compositor took it away: none again on this output
  wl_callback *frame = nullptr;    // the frame callback of the last commit, while it is due
  long long frame_asked_ms = 0;    // when that commit was made (CLOCK_MONOTONIC)
  // What it shows: its rectangle of a scene's screen, through a buffer into the scene's
  // framebuffer or a scaled one of its own.
  Scene *scene = nullptr;
  Area area;
  wl_buffer *buffer = nullptr; // into the framebuffer's pool; or scaled.buffer
  ScaledBuffer scaled;
  bool shown = false;            // the buffer is attached
  std::vector<XRectangle> parts; // drawn since its last commit, in the area's coordinates
  bool whole = false;            // all of it is to be shown anew
};

struct Host;

// An output the compositor announced, what it told of it, and the surface on it.
struct Output {
  Host *host = nullptr;
  uint32_t name = 0; // the registry's name for it
  wl_output *output = nullptr;
  zxdg_output_v1 *xdg_output = nullptr;
  std::string connector; // "HEADLESS-1", "DP-2", where told
  int x = 0, y = 0;      // its place in the layout, logical pixels
  int mode_width = 0;    // its current mode, the output's own pixels, before the transform
  int mode_height = 0;
  int transform = 0; // wl_output's: odd values turn it a quarter
  int scale = 1;     // wl_output's integer scale
  Surface surface;
};

// Xvfb's screen as the compositor reads it: the -fbdir file as a wl_shm pool, one row
// longer than the file Xvfb made, so that a buffer starting right of the first column still
// lies within the pool with all its rows.
struct Framebuffer {
  int fd = -1;       // the file, read-write: wlroots maps a pool so
  size_t size = 0;   // of the file as lengthened, all of it the pool
  size_t offset = 0; // of the first pixel: the XWD header and its colour map come first
  int width = 0, height = 0, stride = 0;
  const unsigned char *pixels = nullptr; // the file mapped, for scaled copies
  wl_shm_pool *pool = nullptr;
};

// An X server only the host and its xpursuit can reach.
struct PrivateServer {
  std::string directory;    // 0700: the authority file and the framebuffer file
  std::string auth_file;    // MIT-MAGIC-COOKIE-1, 0600
  std::string display_name; // ":N", as Xvfb chose it
  std::vector<unsigned char> cookie;
  pid_t pid = 0;              // Xvfb while it runs
  bool lost = false;          // it ended on its own: its connection is not touched again
  Display *display = nullptr; // the host's connection, for the root's background and Damage
  Damage damage = None;       // what is drawn on the root, reported once it stops being empty
  XserverRegion parts = None; // the damaged parts, fetched through it
  int damage_event_base = 0;
  bool damaged = false; // drawn since the parts were last taken
};

// One chase: a private server of the area's size and the xpursuit on it.
struct Scene {
  Area area;                // the part of the layout it shows
  uint32_t output_name = 0; // with --each-output, the output it belongs to
  PrivateServer server;
  Framebuffer framebuffer;
  Child child;
  bool paused = false;   // xpursuit is stopped (SIGSTOP): nothing of it is seen
  bool retiring = false; // ended for another of a new size, or for its output's going
};

// The lock that makes one host per Wayland compositor, named after its socket.
struct Lock {
  std::string path; // private_directory_parent()/xpursuit-desktop-socket-<dev>-<inode>.lock
  int fd = -1;      // flock'ed while the host runs
};

// The host's course: its stop and its end.
struct Course {
  bool compositor_lost = false; // the Wayland connection failed: it is not used again
  bool stop_requested = false;  // a stop signal came
  bool failed = false;          // the compositor or Xvfb went away: exit status 1 at the end
  bool done = false;
  int exit_status = 0;
};

struct Host {
  wl_display *display = nullptr;
  Globals globals;
  bool each_output = false;         // --each-output: a scene per output
  std::list<Output> outputs;        // in the order announced; listeners hold their addresses
  std::list<Scene> scenes;          // surfaces hold their addresses
  long long layout_changed_ms = -1; // when an output last changed; -1: planned since
  std::string program;              // xpursuit
  Wallpaper wallpaper;              // --wallpaper, decoded for each scene; none without one
  Lock lock;
  int signal_fd = -1;
  Course course;
};

// ---- Scenes, start-up, event loop and clean-up (host.cpp) ---------------------------

// Pauses a scene's xpursuit (SIGSTOP) or lets it go on (SIGCONT), when it runs.
void pause_scene(Scene &scene);
void resume_scene(Scene &scene);
// Asks every xpursuit to stop; the host ends after them.
void end_scenes(Host &host);
// The compositor or Xvfb went away: says why, and ends everything with status 1 once
// xpursuit has ended.
void fail(Host &host, const std::string &why);
// The same at once, for Xlib's handlers, which must not return: ends xpursuit and Xvfb,
// removes the private directories and the lock, and exits with status 1.
[[noreturn]] void abandon(Host &host, const std::string &why);
// An output appeared, changed or went: the scenes are planned again once it settles.
void layout_changed(Host &host);

// ---- The compositor (compositor.cpp) ------------------------------------------------

// Connects and binds the globals; false after saying why: no compositor, or no layer shell
// (then with the other ways to see the scene).
bool connect_compositor(Host &host);
// Makes a layer surface on every output that has none yet.
void make_surfaces(Host &host);
void destroy_surface(Surface &surface);
// Whether every output has told its place and its surface's size, so that the layout is
// known; and that layout's bounding box.
bool layout_known(const Host &host);
Area output_area(const Output &output);
// Shows `area` of the scene's screen on the output: a buffer into the framebuffer, or a
// scaled one of its own; false after saying why it could not.
bool show_scene(Host &host, Output &output, Scene &scene, const Area &area);
// Lets go of the surface's buffer (what it showed stays on the screen until the next).
void drop_buffer(Surface &surface);
// The scene's parts drawn since the last call, given to every surface that shows it.
void share_damage(Host &host, Scene &scene, const std::vector<XRectangle> &parts);
// Commits what the surface has to show, asking for the next frame; nothing while a frame
// is due.
void commit_surface(Host &host, Output &output);
// How long until the last commit's frame is overdue (0: overdue, the compositor shows the
// surface nowhere; -1: no frame due).
long long frame_overdue_in_ms(const Surface &surface);
// The framebuffer as a pool, its file a row longer.
bool share_framebuffer(Host &host, Scene &scene);
void unshare_framebuffer(Scene &scene);
void disconnect_compositor(Host &host);
// Whether the compositor on $WAYLAND_DISPLAY offers the layer shell; `reached` tells
// whether one answered at all.
bool offers_layer_shell(bool &reached);

// ---- The private X servers (server.cpp) -------------------------------------------

// Makes the private directory and the cookie, starts Xvfb of the area's size x 24, connects,
// paints the root's background (the wallpaper filled to each of `outputs`, the outputs'
// parts of the screen, else the build's colour) and watches what is drawn; false after
// saying why.
bool start_private_server(Host &host, Scene &scene, const std::vector<Area> &outputs);
// Reads Damage events: sets server.damaged.
void read_server_events(PrivateServer &server);
// The parts drawn since the last call, emptied; one round trip.
std::vector<XRectangle> take_damaged_parts(PrivateServer &server);
// Closes the connection, ends Xvfb (SIGTERM, then SIGKILL if it lingers) and waits for it.
void stop_private_server(PrivateServer &server);
// Removes the private directory and everything in it, when it is one (is_private_directory)
// and no other running host lists it in its lock; else leaves it.
void remove_private_directory(const std::string &directory);
// Whether `path` names a directory this user's hosts would have made: right under
// private_directory_parent(), of mkdtemp's name with the private directory's prefix, this
// user's, not a link, and closed to other users.
bool is_private_directory(const std::string &path);
// Where private directories and the lock are made: $XDG_RUNTIME_DIR, else a folder of the
// user's own under $TMPDIR (else /tmp), xpursuit-desktop-UID, made 0700 when missing; ""
// when that one is not this user's, is a link or is open to others, `why` saying which.
std::string private_directory_parent(std::string &why);
std::string private_directory_parent();

// ---- One host per display (lock.cpp) ------------------------------------------------

// Takes the display's lock, clearing what a host killed before left there; false after
// saying which host runs already.
bool take_lock(Host &host);
// Writes the pid, the machine and the private directories into the lock file.
void describe_in_lock(Host &host);
// Removes the lock file and lets go of the lock.
void release_lock(Host &host);
// --stop: signals the display's host after checking it is ours; waits for its end.
int stop_running_host();
// --needed: always needed on Wayland, where the X root is never on the screen; the line
// says whether the compositor offers the layer shell (scripts/run reads it).
int report_needed_on_wayland();
