// SPDX-License-Identifier: MIT
// The Wayland back end: xpursuit on a private X server (Xvfb) whose framebuffer is shown as
// the compositor's wallpaper through a layer-shell surface; the records of what the host
// owns there and the functions over them.
//
// The picture is never copied: Xvfb keeps its screen in a file (-fbdir), and that file is
// the wl_shm pool of the one buffer the surface shows. The protocol wants a committed buffer
// left alone until the compositor releases it; this one is written by Xvfb all along, so at
// worst the compositor reads a sprite half drawn and shows it torn for one frame, which the
// next frame repairs. Two buffers with the changed rectangles copied into them would keep
// the rule at the price of a copy per frame, and of a host that reads every pixel drawn:
// the shared buffer is cheaper, and a wallpaper's single torn frame is not worth that.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/types.h>

#include <cstdint>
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
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;

// ---- The records ----------------------------------------------------------------

// The compositor's globals the host binds.
struct Globals {
  wl_registry *registry = nullptr;
  wl_compositor *compositor = nullptr; // version 4 or more: damage_buffer
  wl_shm *shm = nullptr;
  zwlr_layer_shell_v1 *layer_shell = nullptr;
};

// An output the compositor announced, in the order it did.
struct Output {
  uint32_t name = 0; // the registry's name for it
  wl_output *output = nullptr;
};

// The layer surface that shows the private screen on one output.
struct Surface {
  wl_surface *surface = nullptr;
  zwlr_layer_surface_v1 *layer = nullptr;
  uint32_t output_name = 0;     // the output it was made for
  int width = 0, height = 0;    // what the last configure gave
  bool configured = false;      // the first configure came and was acknowledged
  bool needs_commit = false;    // a configure is acknowledged but not committed yet
  bool shown = false;           // the buffer is attached
  wl_callback *frame = nullptr; // the frame callback of the last commit, while it is due
  long long frame_asked_ms = 0; // when that commit was made (CLOCK_MONOTONIC)
};

// Xvfb's screen as the compositor reads it: the -fbdir file as a wl_shm pool.
struct Framebuffer {
  int fd = -1;       // the file, read-write: wlroots maps a pool so
  size_t size = 0;   // of the file, all of it the pool
  size_t offset = 0; // of the first pixel: the XWD header and its colour map come first
  int width = 0, height = 0, stride = 0;
  wl_shm_pool *pool = nullptr;
  wl_buffer *buffer = nullptr;
};

// The X server only the host and its xpursuit can reach.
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
  bool damaged = false; // drawn since the last commit
};

// The lock that makes one host per Wayland display.
struct Lock {
  std::string path; // $XDG_RUNTIME_DIR/xpursuit-desktop-<display>.lock
  int fd = -1;      // flock'ed while the host runs
};

// The host's course: xpursuit's start, pauses and end, and the host's own.
struct Course {
  bool started = false;         // the private server and xpursuit were started
  bool paused = false;          // xpursuit is stopped (SIGSTOP): nothing of it is seen
  bool compositor_lost = false; // the Wayland connection failed: it is not used again
  bool stop_requested = false;  // a stop signal came
  bool failed = false;          // the compositor or Xvfb went away: exit status 1 at the end
  bool done = false;
  int exit_status = 0;
};

struct Host {
  wl_display *display = nullptr;
  Globals globals;
  std::vector<Output> outputs;
  Surface surface; // one, on the first output; every output is the issue of several scenes
  Framebuffer framebuffer;
  PrivateServer server;
  RgbPicture wallpaper; // --wallpaper as decoded, empty without one
  Child child;
  Lock lock;
  int signal_fd = -1;
  Course course;
};

// ---- Start-up, event loop and clean-up (host.cpp) ---------------------------------

// Pauses xpursuit (SIGSTOP) or lets it go on (SIGCONT), when it runs.
void pause_scene(Host &host);
void resume_scene(Host &host);
// Asks xpursuit to stop (continuing it first if paused); the host ends after it.
void end_scene(Host &host);
// The compositor or Xvfb went away: says why, and ends everything with status 1 once
// xpursuit has ended.
void fail(Host &host, const std::string &why);
// The same at once, for Xlib's handlers, which must not return: ends xpursuit and Xvfb,
// removes the private directory and the lock, and exits with status 1.
[[noreturn]] void abandon(Host &host, const std::string &why);

// ---- The compositor (compositor.cpp) ------------------------------------------------

// Connects and binds the globals; false after saying why: no compositor, or no layer shell
// (then with the other ways to see the scene).
bool connect_compositor(Host &host);
// Makes the layer surface on the first output, when there is one and no surface yet.
void make_surface(Host &host);
void destroy_surface(Host &host);
// Shows the framebuffer's changed parts (or all of it, `whole`), asking for the next frame.
void commit_parts(Host &host, const std::vector<XRectangle> &parts, bool whole);
// Whether the last commit's frame is overdue: the compositor shows the surface nowhere.
long long frame_overdue_in_ms(const Host &host);
// The framebuffer as a pool and a buffer (attached at the next commit).
bool share_framebuffer(Host &host);
void unshare_framebuffer(Host &host);
void disconnect_compositor(Host &host);
// Whether the compositor on $WAYLAND_DISPLAY offers the layer shell; `reached` tells
// whether one answered at all.
bool offers_layer_shell(bool &reached);

// ---- The private X server (server.cpp) --------------------------------------------

// Makes the private directory and the cookie, starts Xvfb of width x height x 24, connects,
// paints the root's background (the wallpaper filled, else the build's colour) and watches
// what is drawn; false after saying why.
bool start_private_server(Host &host, int width, int height);
// Reads Damage events: sets server.damaged.
void read_server_events(Host &host);
// The parts drawn since the last call, emptied; one round trip.
std::vector<XRectangle> take_damaged_parts(Host &host);
// Closes the connection, ends Xvfb (SIGTERM, then SIGKILL if it lingers) and waits for it.
void stop_private_server(Host &host);
// Removes the private directory and everything in it.
void remove_private_directory(const std::string &directory);
// Whether `path` names a directory this host would have made: under the runtime folder (or
// the temporary one) with the private directory's prefix, owned by this user.
bool is_private_directory(const std::string &path);
// Where private directories are made: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
std::string private_directory_parent();

// ---- One host per display (lock.cpp) ------------------------------------------------

// Takes the display's lock, clearing what a host killed before left there; false after
// saying which host runs already.
bool take_lock(Host &host);
// Writes the pid, the machine and the private directory into the lock file.
void describe_in_lock(Host &host);
// Removes the lock file and lets go of the lock.
void release_lock(Host &host);
// --stop: signals the display's host after checking it is ours; waits for its end.
int stop_running_host();
// --needed: always needed on Wayland, where the X root is never on the screen; the line
// says whether the compositor offers the layer shell (scripts/run reads it).
int report_needed_on_wayland();
