// SPDX-License-Identifier: MIT
// The desktop host: what it owns on the server and in the process, and the functions over it.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <sys/types.h>

#include <cstdio>

#include <string>
#include <vector>

// ---- Command line -----------------------------------------------------------

enum class Action { run, stop, needed, help, version };

struct Options {
  Action action = Action::run;
  const char *display_name = nullptr; // -display NAME; nullptr means $DISPLAY
};

// Reads the arguments; on a mistake prints "xpursuit-desktop: ..." and a hint to stderr and
// returns false (the caller exits with status 2).
bool parse_command_line(int argc, char **argv, Options &options);
void print_usage(FILE *out);
void print_version(FILE *out);

// Under Wayland the X server's root is not on the screen: says so and returns true, unless
// a display was named explicitly (a nested or remote X server the user means to see).
bool refuse_wayland_session(const Options &options);

// ---- What the host owns -----------------------------------------------------

// Atoms interned once at start-up, all in one round trip.
struct Atoms {
  Atom swm_vroot, host_pid, wm_client_machine;
  Atom xrootpmap_id, esetroot_pmap_id, xsetroot_id;
  Atom net_supported, net_supporting_wm_check;
  Atom net_wm_window_type, net_wm_window_type_desktop;
  Atom net_wm_state, net_wm_state_sticky, net_wm_state_skip_taskbar, net_wm_state_skip_pager,
      net_wm_state_below;
  Atom net_wm_desktop, net_wm_pid;
  Atom net_client_list, net_wm_bypass_compositor;
  Atom wm_selection; // WM_S<screen>, owned by a running window manager
};

// How the drawing window is kept under every other window.
enum class Stacking {
  managed,       // a window manager that knows the desktop type keeps it in its desktop layer
  lowest,        // override-redirect, restacked by the host directly above the holder
  above_desktop, // override-redirect, restacked directly above an icon desktop's window
};

// A window of the desktop type that another program covers the root with, drawing the
// wallpaper and the icons in it (pcmanfm --desktop, xfdesktop). D lies directly above it,
// letting every click through, and shows a copy of it under the scene.
struct Mirror {
  Window window = None; // the desktop program's window
  Window top = None;    // the root child it is in: its frame, or itself
  Damage damage = None; // what it draws, reported to the host
  int x = 0, y = 0;     // its inside, in root coordinates
  int width = 0, height = 0, depth = 0;
  bool damaged = false; // it drew since its last copy
};

struct Host {
  Display *display = nullptr;
  int screen = 0;
  Window root = None;
  int width = 0, height = 0; // the root's size, followed on RandR changes
  Atoms atoms = {};

  Window drawing = None; // D: the window xpursuit paints on (None when the saver's is used)
  Window holder = None;  // H: never mapped, lowest root child, names the target
  Window target = None;  // what H's "__SWM_VROOT" names: D or the screen saver's window
  bool saver = false;    // target is XSCREENSAVER_WINDOW's
  Stacking stacking = Stacking::lowest;
  Window wm_check = None; // the window manager's _NET_SUPPORTING_WM_CHECK window, watched
  Stacking wm_stacking = Stacking::lowest; // what the window manager asks for, icons aside
  Pixmap wallpaper = None;       // D's background: our own copy of the published wallpaper
  unsigned long solid_pixel = 0; // D's background when no wallpaper is published

  // Icon desktops (mirror.cpp).
  bool can_mirror = false; // the server has Composite, Damage and XFixes
  int damage_event_base = -1;
  std::vector<Mirror> mirrors;    // the icon desktop windows D shows, bottom to top
  std::vector<Window> clients;    // the window manager's client list, as last looked at
  std::vector<Window> to_examine; // windows just mapped: desktop windows perhaps
  Pixmap background = None;       // D's background while it mirrors: wallpaper and icons
  XID parts = None;               // an XFixes region the damaged parts are fetched through

  std::string program; // the xpursuit beside this binary, or the installed one
  pid_t child = 0;     // xpursuit while it runs, else 0
  int signal_fd = -1;  // SIGCHLD, SIGINT, SIGTERM and SIGHUP, read in the event loop

  // Work that events ask for, done once after the queue is drained.
  bool wallpaper_changed = false;
  bool background_changed = false; // the mirrored windows changed: D's background anew
  bool window_manager_changed = false;
  bool check_lowest = false;
  bool check_above_desktop = false;
  bool check_mirror_places = false; // a mirrored window's frame was configured or changed
  bool clients_changed = false;
  bool damaged = false;
  bool restart = false;            // xpursuit is being stopped to start again (screen resized)
  bool start_when_mapped = false;  // xpursuit waits for D's first map (its crowd is drawn once)
  long long start_deadline_ms = 0; // ...but no longer than this (CLOCK_MONOTONIC)
  bool stop_requested = false;     // a stop signal came: no restart
  bool done = false;
  int exit_status = 0;
  int randr_event_base = -1; // -1 without RandR
};

// ---- Start-up, event loop and clean-up (host.cpp) ---------------------------

// Connects, checks that no host runs on the display, creates the windows and starts
// xpursuit; on failure prints why and returns false (exit status 1).
bool set_up(Host &host, const Options &options);
void run(Host &host);
// Destroys H and D and closes the display; returns the exit status.
int clean_up(Host &host);

// ---- Windows and stacking (windows.cpp) -------------------------------------

void intern_atoms(Host &host);
void create_drawing_window(Host &host);
void create_holder(Host &host);
// Puts the holder at the bottom of the root's children, first in XQueryTree's order, where
// xpursuit's virtual-root lookup finds it before any other.
void lower_holder(Host &host);
// Sets host.stacking from the window manager that runs now (managed when a live one lists
// _NET_WM_WINDOW_TYPE_DESKTOP in _NET_SUPPORTED) and selects the root's events.
void choose_stacking(Host &host);
// Maps D (lowest stacking: at the bottom first).
void show_drawing_window(Host &host);
// Chooses managed or lowest for D from the window manager that runs now, remapping D when
// the choice changes.
void apply_stacking(Host &host);
// Lowest stacking: restacks D directly above H when a mapped window lies beneath it.
void keep_lowest(Host &host);
void resize_drawing_window(Host &host);
// Called on D's ReparentNotify: a window manager that exits or is replaced puts D back on
// the root, on top of its siblings.
void drawing_window_reparented(Host &host, Window parent);
// Called on D's UnmapNotify.
void drawing_window_unmapped(Host &host);
// Above-desktop stacking: restacks D directly above the highest mirrored window's top-level
// when another window has come between them, or the desktop window was raised over D.
void keep_above_desktop(Host &host);

// ---- Background (wallpaper.cpp) ---------------------------------------------

// The pixel of the build-time background colour, white when it can't be allocated.
unsigned long solid_background(Host &host);
// A copy of the published wallpaper (_XROOTPMAP_ID, else ESETROOT_PMAP_ID when that one
// names no pixmap that can be copied), None without one.
Pixmap copy_published_wallpaper(Host &host);
// Our own copy of `source` at the root's size and depth (tiled when smaller, converted when
// of another depth), or None when it can't be read: it vanished or has an unknown format.
Pixmap copy_wallpaper(Host &host, Pixmap source);
// Converts the w x h area at (sx, sy) of `source`, of `depth`, into `dest`, of the root's
// depth, at (dx, dy). False when the source is gone, or its depth or the root's visual is
// one without fixed channels. Alpha is dropped, as a server without a compositor shows it.
bool convert_area(Host &host, Drawable source, unsigned depth, int sx, int sy, unsigned w,
                  unsigned h, Pixmap dest, int dx, int dy);
// Copies the current wallpaper and shows it (show_background).
void update_background(Host &host);
// Sets D's background to the wallpaper copy, else the solid colour (with the icon desktops
// over it while there are any), and clears D.
void show_background(Host &host);

// ---- Icon desktops (mirror.cpp) ---------------------------------------------

// Sets host.can_mirror when the server has the Composite, Damage and XFixes versions needed.
void query_mirror_extensions(Host &host);
// The windows a desktop window is looked for among: the window manager's _NET_CLIENT_LIST
// when it publishes one, else the root's children.
std::vector<Window> listed_windows(Host &host);
// Whether `window` (not the host's own) is of the desktop type; its attributes are read too.
bool is_desktop_window(Host &host, Window window, XWindowAttributes &attributes);
// Looks at the windows listed now that were not listed before, and mirrors the desktop
// windows among them.
void find_icon_desktops(Host &host);
// Mirrors `window` if it is a mapped desktop window not mirrored yet; an unmapped one is
// watched, to be looked at again when it is mapped.
void examine_window(Host &host, Window window);
// The index of the mirror of `window` (its desktop window, or its damage), -1 if none.
int mirror_of(const Host &host, Window window);
int mirror_of_damage(const Host &host, Damage damage);
// Stops mirroring: the window was unmapped (still_there) or destroyed.
void end_mirror(Host &host, int index, bool still_there);
// Reads again where each mirrored window is; true when one moved or changed size.
bool mirrors_moved(Host &host);
// D's background anew: the wallpaper, and over it every mirrored window as it is now.
void compose_background(Host &host);
// Copies what the mirrored windows drew since the last copy into D's background, and
// clears those parts of D.
void copy_damage(Host &host);

// ---- Foreign resources (foreign.cpp) ----------------------------------------

// Requests on windows and pixmaps the host doesn't own go between these two calls: an error
// they cause (the resource vanished, or is not what it claims) is recorded, not fatal.
// Both sync; end_foreign returns true when such an error happened.
void begin_foreign(Display *display);
bool end_foreign(Display *display);
// Outside that scope every X error ends the host with Xlib's message, after a stop signal
// to xpursuit so that it doesn't outlive the window it paints on.
void install_error_handlers(Host &host);
// An extension's error that also means a foreign resource went away (BadDamage: a damage
// dies with its window).
void count_as_vanished(int error_code);
// Whether `window` exists (an error-scoped query).
bool window_exists(Display *display, Window window);
// The children of `window`, bottom first; empty when it has none or the query fails.
std::vector<Window> children_of(Display *display, Window window);
// Reads a 32-bit property holding a list of `type` (atoms, windows); false when absent or
// malformed.
bool read_list(Display *display, Window window, Atom property, Atom type,
               std::vector<unsigned long> &items);
// Reads a 32-bit property of one item of the given type; false when absent or malformed.
bool read_cardinal(Display *display, Window window, Atom property, Atom type, unsigned long &value);

// ---- The child (child.cpp) --------------------------------------------------

// The xpursuit beside /proc/self/exe, else the one in the install directory; "" if neither.
std::string find_program();
// Blocks the signals the event loop reads and opens the signalfd; false on failure.
bool open_signal_fd(Host &host);
// Starts xpursuit on the host's display; false when the fork fails.
bool start_child(Host &host);
// Reads the signalfd: forwards stop and hang-up signals, reaps xpursuit and decides what
// follows (restart, or the end with its status).
void read_signals(Host &host);
// Asks xpursuit to stop so that it starts again with the new screen size.
void restart_child(Host &host);

// ---- A running host, from outside (stop.cpp) --------------------------------

struct RunningHost {
  Window holder = None;
  pid_t pid = 0;
  std::string machine; // WM_CLIENT_MACHINE of the holder
};

// The holder of a host running on this display, if any (found among the root's children).
bool find_running_host(Display *display, RunningHost &found);
// --stop: signals the host on the display after checking that it is ours, and waits until
// its holder is gone. Returns the exit status.
int stop_running_host(const Options &options);

// --needed: exit status 0 (and a line saying why) when drawing on the root is not seen, a
// compositing manager owning _NET_WM_CM_S<screen> or XSCREENSAVER_WINDOW being set; else 1.
int report_whether_needed(const Options &options);

// Connects to the display or prints "xpursuit-desktop: cannot connect to X server NAME".
Display *open_display(const Options &options);
