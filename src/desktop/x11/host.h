// SPDX-License-Identifier: MIT
// The X back end: a desktop window of the host's own on the X server, the records of what
// it owns and watches there, and the functions over them.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "desktop/child.h"
#include "desktop/options.h"
#include "desktop/picture.h"

// ---- The records ----------------------------------------------------------------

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
  Atom wm_selection;   // WM_S<screen>, owned by a running window manager
  Atom host_selection; // _XPURSUIT_DESKTOP_S<screen>, owned by the running host's holder
};

// How the drawing window is kept under every other window.
enum class Stacking {
  managed,       // a window manager that knows the desktop type keeps it in its desktop layer
  lowest,        // override-redirect, restacked by the host directly above the holder
  above_desktop, // override-redirect, restacked directly above an icon desktop's window
};

// What the host creates on the server, and frees (the server frees it too, should the host
// die).
struct Owned {
  Window drawing = None;         // D: the window xpursuit paints on (None when the saver's is used)
  Window holder = None;          // H: never mapped, lowest root child, names the target
  Window target = None;          // what H's "__SWM_VROOT" names: D or the screen saver's window
  bool saver = false;            // target is XSCREENSAVER_WINDOW's
  Pixmap wallpaper = None;       // a copy of the published wallpaper, or the --wallpaper picture
  int wallpaper_width = 0;       // the size of the published pixmap last copied, which
  int wallpaper_height = 0;      // the icon layer compares with the screen's
  Pixmap background = None;      // D's background while it mirrors: wallpaper and icons
  unsigned long solid_pixel = 0; // D's background when there is no wallpaper
};

// What other clients own and the host follows: the window manager, and its client list.
struct Watched {
  Stacking stacking = Stacking::lowest;    // how D is kept lowest now
  Stacking wm_stacking = Stacking::lowest; // what the window manager asks for, icons aside
  Window wm_check = None;                  // the window manager's _NET_SUPPORTING_WM_CHECK window
  std::vector<Window> clients;             // the window manager's client list, as last looked at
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

// A window of the host's own directly above D showing the icon desktops' picture only where
// it differs from the published wallpaper: the icons and labels on top of the scene
// (icons.cpp).
struct IconLayer {
  // Whether the icons are told from the wallpaper now, or why not.
  enum class Apart { told_apart, no_wallpaper, other_size, most_of_screen };
  Window window = None; // I: override-redirect, no input, shaped to the icons
  bool shown = false;   // mapped, for above-desktop stacking
  Apart apart = Apart::no_wallpaper;
  Pixmap compared = None;  // the wallpaper compared with: own.wallpaper, or published
  Pixmap published = None; // a copy of the published wallpaper while D shows --wallpaper's
  Pixmap mask = None;      // depth 1, the root's size: set where the two differ
  int mask_width = 0, mask_height = 0;
  std::vector<unsigned char> differs; // the same, one per pixel, row by row
  long differing = 0;                 // how many pixels differ
  long long tell_at_ms = 0;           // when to say why they can't be told apart (0: not)
  unsigned told = 0;                  // the reasons said, one bit each
};

// Icon desktops (mirror.cpp).
struct IconDesktops {
  bool available = false; // the server has Composite, Damage and XFixes
  int damage_event_base = -1;
  std::vector<Mirror> mirrors; // the icon desktop windows D shows, bottom to top
  XID parts = None;            // an XFixes region the damaged parts are fetched through
  IconLayer layer;
  // The last of them went: until this, D waits over where it lay for a new one rather than
  // going to the window manager (0: not).
  long long awaited_until_ms = 0;
};

// Work that events ask for, done once after the queue is drained, in the order of the steps
// in host.cpp.
struct Pending {
  bool clients = false;              // the client list changed: desktop windows among the new ones
  std::unordered_set<Window> mapped; // windows just mapped and still there: desktop ones?
  bool window_manager = false;       // one started, ended or was replaced: stacking anew
  bool mirror_places = false;        // a mirrored window's frame was configured or changed
  bool wallpaper = false;            // the published wallpaper changed
  bool background = false;           // the mirrored windows changed: D's background anew
  bool lowest = false;               // a window may have come beneath D
  bool above_desktop = false;        // a window may have come between the icon desktop and D
  bool damage = false;               // a mirrored window drew
};

// The scene's course: xpursuit's start, its restarts, the host's end.
struct Course {
  bool start_when_mapped = false;  // xpursuit waits for D's first map (its crowd is drawn once)
  long long start_deadline_ms = 0; // ...but no longer than this (CLOCK_MONOTONIC)
  bool restart = false;            // xpursuit is being stopped to start again (screen resized)
  bool stop_requested = false;     // a stop signal came: no restart
  bool done = false;
  int exit_status = 0;
};

struct Host {
  Display *display = nullptr;
  int screen = 0;
  Window root = None;
  int width = 0, height = 0; // the root's size, followed on RandR changes
  int randr_event_base = -1; // -1 without RandR
  Atoms atoms = {};
  Wallpaper picture;  // --wallpaper FILE, shown in place of the published wallpaper; or none
  int signal_fd = -1; // SIGCHLD, SIGINT, SIGTERM and SIGHUP, read in the event loop

  Owned own;
  Watched watched;
  IconDesktops icons;
  Child child;
  Pending pending;
  Course course;
};

// ---- Start-up, event loop and clean-up (host.cpp) ---------------------------

// Connects, checks that no host runs on the display, creates the windows and starts
// xpursuit; on failure prints why and returns false (exit status 1).
bool set_up(Host &host, const Options &options);
void run(Host &host);
// Destroys H and D and closes the display; returns the exit status.
int clean_up(Host &host);

// ---- xpursuit on the target (scene.cpp) ---------------------------------------

// Starts xpursuit on the target, once H is the lowest root child; on failure says why and
// ends the host.
void start_scene(Host &host);
// Asks xpursuit to stop so that it starts again with the new screen size.
void restart_scene(Host &host);
// Reads the signalfd: passes stop and hang-up signals on, and follows xpursuit's end
// (started again, or the host's end with its status).
void read_signals(Host &host);

// ---- The screen saver's window (saver.cpp) ----------------------------------------

// Takes XSCREENSAVER_WINDOW's window as the target (`text` is the variable's value); false,
// after saying why, when it names none.
bool take_saver_window(Host &host, const char *text);
// Whether `text` (XSCREENSAVER_WINDOW) names a window id, "0x..." hex or decimal.
bool parse_window_id(const char *text, Window &window);
// The window `text` (XSCREENSAVER_WINDOW) names when xpursuit can paint on it: a window
// that exists and shows what is drawn; else None, with why not.
Window usable_saver_window(Display *display, const char *text, std::string &why);
// Called on a DestroyNotify: the screen saver took its window away, and the scene ends.
void saver_window_destroyed(Host &host, Window window);

// ---- Windows and stacking (windows.cpp) -------------------------------------

void intern_atoms(Host &host);
void create_drawing_window(Host &host);
// H, with what --stop reads of this process; it names no target yet.
void create_holder(Host &host);
// Takes the screen's host selection for H; false when another host holds it.
bool claim_display(Host &host);
// Names the target in H's "__SWM_VROOT", where xpursuit looks for it.
void name_target(Host &host);
// Puts the holder at the bottom of the root's children, first in XQueryTree's order, where
// xpursuit's virtual-root lookup finds it before any other.
void lower_holder(Host &host);
// Sets the stacking from the window manager that runs now (managed when a live one lists
// _NET_WM_WINDOW_TYPE_DESKTOP in _NET_SUPPORTED) and selects the root's events.
void choose_stacking(Host &host);
// Maps D (lowest stacking: at the bottom first).
void show_drawing_window(Host &host);
// Chooses managed or lowest for D from the window manager that runs now, remapping D when
// the choice changes. May raise pending.lowest and pending.above_desktop.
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
// Copies the current wallpaper (the --wallpaper picture filled to the screen, else the
// published one) and shows it (show_background).
void update_background(Host &host);
// Sets D's background to the wallpaper copy, else the solid colour (with the icon desktops
// over it while there are any), and clears D.
void show_background(Host &host);
// Frees the composed background: the next show_background composes it anew (a new screen
// size), or the host ends.
void drop_background(Host &host);
// Frees every pixmap the host made for D's background.
void free_backgrounds(Host &host);

// ---- Icon desktops (mirror.cpp) ---------------------------------------------

// Sets icons.available when the server has the Composite, Damage and XFixes versions needed.
void query_mirror_extensions(Host &host);
// The windows a desktop window is looked for among: the window manager's _NET_CLIENT_LIST
// when it publishes one, else the root's children.
std::vector<Window> listed_windows(Host &host);
// Whether `window` (not the host's own) is of the desktop type; its attributes are read too.
bool is_desktop_window(Host &host, Window window, XWindowAttributes &attributes);
// The windows among `windows` whose type is the desktop's, read in one round trip.
std::vector<Window> desktop_typed(Host &host, const std::vector<Window> &windows);
// Looks at the windows listed now that were not listed before, and mirrors the desktop
// windows among them.
void find_icon_desktops(Host &host);
// Mirrors `window` if it is a mapped desktop window not mirrored yet; an unmapped one is
// watched, to be looked at again when it is mapped. May raise pending.window_manager and
// pending.background.
void examine_window(Host &host, Window window);
// The index of the mirror of `window` (its desktop window, or its damage), -1 if none.
int mirror_of(const Host &host, Window window);
int mirror_of_damage(const Host &host, Damage damage);
// Whether `window` is the root child a mirrored window is in.
bool is_mirror_top(const Host &host, Window window);
// Stops mirroring: the window was unmapped (still_there) or destroyed.
void end_mirror(Host &host, int index, bool still_there);
// When to give up waiting for a desktop program's new window (0: none awaited).
long long icon_desktop_deadline(const Host &host);
// Stacking anew for a desktop without icons once that time has come.
void give_up_awaited_icon_desktop(Host &host);
// Reads again where each mirrored window is; true when one moved or changed size.
bool mirrors_moved(Host &host);
// Copies every mirrored window, as it is now, into D's background pixmap, over the
// wallpaper already there.
void copy_mirrors(Host &host);
// Copies what the mirrored windows drew since the last copy into D's background, and
// clears those parts of D.
void copy_damage(Host &host);

// ---- The icon layer (icons.cpp) ---------------------------------------------

// Compares the whole composed background with the wallpaper and shapes the layer to where
// they differ (creating it the first time); empty while they can't be told apart.
void follow_icons(Host &host);
// The same for `area` (root coordinates) only, once the mirrors' drawing there is copied.
void follow_icon_parts(Host &host, XRectangle area);
// Stacks the layer directly above `below` (D), and maps it.
void place_icon_layer(Host &host, Window below);
void hide_icon_layer(Host &host);
void resize_icon_layer(Host &host);
// When the host is to say why the icons can't be told apart (CLOCK_MONOTONIC ms), 0 if not.
long long icon_layer_deadline(const Host &host);
// Says so, once for each reason, when they still can't be by the deadline.
void tell_why_icons_are_under(Host &host);
void destroy_icon_layer(Host &host);

// ---- Foreign resources (foreign.cpp) ----------------------------------------

// Connects to the display or prints "xpursuit-desktop: cannot connect to X server NAME",
// and installs the error handlers: outside a ForeignScope every X error ends the program
// with Xlib's message (after a stop signal to the child named by stop_on_fatal_error).
Display *open_display(const Options &options);
// What open_display installs, for a connection opened otherwise (a test's own).
void install_error_handlers();
// The child told to stop before the host ends on an X error, so that it doesn't outlive the
// window it paints on.
void stop_on_fatal_error(Child *child);
// An extension's error that also means a foreign resource went away (BadDamage: a damage
// dies with its window).
void count_as_vanished(int error_code);

// Requests on windows and pixmaps the host doesn't own are made while a ForeignScope lives:
// an error they cause because the resource vanished, or is not what it claims, is passed
// over, known by its request's sequence number; no round trip is added. vanished() tells
// whether one of the scope's requests failed so: it is sure once a reply to a later request
// of the scope has come, or after sync_vanished(). Scopes don't nest.
class ForeignScope {
public:
  explicit ForeignScope(Display *display);
  ~ForeignScope();
  ForeignScope(const ForeignScope &) = delete;
  ForeignScope &operator=(const ForeignScope &) = delete;
  bool vanished() const;
  // One round trip, for a scope of requests without replies whose failure matters.
  bool sync_vanished();

private:
  Display *display_;
};

// Whether `window` exists (a scoped query).
bool window_exists(Display *display, Window window);
// The children of `window`, bottom first; empty when it has none or the query fails.
std::vector<Window> children_of(Display *display, Window window);
// Reads a 32-bit property holding a list of `type` (atoms, windows); false when absent or
// malformed.
bool read_list(Display *display, Window window, Atom property, Atom type,
               std::vector<unsigned long> &items);
// Reads a 32-bit property of one item of the given type; false when absent or malformed.
bool read_cardinal(Display *display, Window window, Atom property, Atom type, unsigned long &value);

// ---- A running host, from outside (stop.cpp, needed.cpp) -----------------------

struct RunningHost {
  Window holder = None;
  pid_t pid = 0;
  std::string machine;  // WM_CLIENT_MACHINE of the holder
  Window target = None; // the window it names for xpursuit (its D), None before it has one
};

// The name of the selection a host owns on `screen` while it runs.
std::string host_selection_name(int screen);
// The host running on the display's default screen, if any: its holder owns the screen's
// host selection and names its process and machine.
bool find_running_host(Display *display, RunningHost &found);
// --stop: signals the host on the display after checking that it is ours, and waits until
// its holder is gone. Returns the exit status.
int stop_running_host(const Options &options);

// --needed: exit status 0 (and a line saying why) when drawing on the root is not seen, a
// compositing manager owning _NET_WM_CM_S<screen> or XSCREENSAVER_WINDOW being set; else 1.
int report_whether_needed(const Options &options);
