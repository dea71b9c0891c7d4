// SPDX-License-Identifier: MIT
// The X back end: a desktop window of the host's own on the X server, the records of what
// it owns and watches there, and the functions over them.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "desktop/clock.h"
#include "desktop/ending.h"
#include "desktop/fd.h"
#include "desktop/geometry.h"
#include "desktop/gnome/gnome.h"
#include "desktop/options.h"
#include "desktop/picture.h"
#include "desktop/xpursuit_child.h"
#include "desktop/x11/owners.h"

namespace desktop::x11 {

// ---- The records ----------------------------------------------------------------

// Atoms interned once at start-up, all in one round trip (atoms.cpp).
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

// What the host creates on the server, each freed where its owner ends (the server frees
// them too, should the host die).
struct Owned {
  OwnedWindow holder;            // H: never mapped, lowest root child, names the target
  OwnedWindow drawing;           // D: the window xpursuit paints on (none when the saver's is used)
  Window target = None;          // what H's "__SWM_VROOT" names: D or the screen saver's window
  bool saver = false;            // target is XSCREENSAVER_WINDOW's, which is not ours
  OwnedPixmap wallpaper;         // a copy of the published wallpaper, or the --wallpaper picture
  int wallpaper_width = 0;       // the size of the published pixmap last copied, which
  int wallpaper_height = 0;      // the icon layer compares with the screen's
  OwnedPixmap published;         // a copy of the published wallpaper while D shows --wallpaper's
  OwnedPixmap background;        // D's background while it mirrors: wallpaper and icons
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
// letting every click through, and shows a copy of it under the scene. The window is the
// desktop program's; the damage is the host's, but dies with the window.
struct Mirror {
  Window window = None; // the desktop program's window
  Window top = None;    // the root child it is in: its frame, or itself
  Damage damage = None; // what it draws, reported to the host
  Rect inside;          // its inside, in root coordinates
  int depth = 0;
  bool damaged = false; // it drew since its last copy
};

// A window of the host's own directly above D showing the icon desktops' picture only where
// it differs from the published wallpaper: the icons and labels on top of the scene
// (icons.cpp).
struct IconLayer {
  // Whether the icons are told from the wallpaper now, or why not.
  enum class Apart { told_apart, no_wallpaper, other_size, most_of_screen };
  OwnedWindow window; // I: override-redirect, no input, shaped to the icons
  bool shown = false; // mapped, for above-desktop stacking
  Apart apart = Apart::no_wallpaper;
  Pixmap compared = None; // the wallpaper compared with: own.wallpaper, or own.published
  OwnedPixmap mask;       // depth 1, the root's size: set where the two differ
  int mask_width = 0, mask_height = 0;
  std::vector<unsigned char> differs; // the same, one per pixel, row by row
  long differing = 0;                 // how many pixels differ
  TimePoint tell_at = never;          // when to say why they can't be told apart
  unsigned told = 0;                  // the reasons said, one bit each
};

// Icon desktops (mirror.cpp).
struct IconDesktops {
  bool available = false; // the server has Composite, Damage and XFixes
  int damage_event_base = 0;
  std::vector<Mirror> mirrors; // the icon desktop windows D shows, bottom to top
  OwnedRegion parts;           // an XFixes region the damaged parts are fetched through
  IconLayer layer;
  // The last of them went: until this, D waits over where it lay for a new one rather than
  // going to the window manager.
  TimePoint awaited_until = never;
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

// The scene's course: xpursuit's start, its restarts, the host's end (scene.cpp).
namespace course {
// xpursuit waits for D's first map (its crowd is drawn once), but no longer than this.
struct AwaitingMap {
  TimePoint start_by;
};
struct Playing {};
// xpursuit was sent SIGTERM to start again (the screen was resized), or to end (a stop
// signal came, or the screen saver took its window away); out of patience it gets SIGKILL.
struct Restarting {
  EndWatch end;
};
struct Stopping {
  EndWatch end;
};
struct Ended {
  int exit_status = 0;
};
} // namespace course
using Course = std::variant<course::AwaitingMap, course::Playing, course::Restarting,
                            course::Stopping, course::Ended>;

struct Host {
  Connection connection;      // first: closed after every resource below is freed
  Display *display = nullptr; // the connection's
  int screen = 0;
  Window root = None;
  int width = 0, height = 0;      // the root's size, followed on RandR changes
  std::optional<int> randr_event; // RandR's first event, when the server has it
  Atoms atoms = {};
  Wallpaper picture; // --wallpaper FILE, shown in place of the published wallpaper; or none
  Fd signal_fd;      // SIGCHLD, SIGINT, SIGTERM and SIGHUP, read in the event loop
  gnome::SettingsOwner gnome; // GNOME's wallpaper settings, on a GNOME session

  Owned own;
  Watched watched;
  IconDesktops icons;
  Child child;
  Pending pending;
  Course course;
};

// The files below are read from the top down: x11_main (host.cpp) runs the host, --stop or
// --needed, and each file calls only into those after it (and the shared core), never back
// up.

// ---- Start-up and the event loop (host.cpp) ------------------------------------

// Connects, checks that no host runs on the display, creates the windows and starts
// xpursuit; on failure prints why and returns false (exit status 1).
bool set_up(Host &host, const Options &options);
// Until the course has ended; returns its exit status. The record's end frees the rest.
int run(Host &host);

// ---- --stop and --needed, the other entries (stop.cpp, needed.cpp) ---------------

struct RunningHost {
  Window holder = None;
  pid_t pid = 0;
  std::string machine;  // WM_CLIENT_MACHINE of the holder
  Window target = None; // the window it names for xpursuit (its D), None before it has one
};

// The host running on the display's default screen, if any: its holder owns the screen's
// host selection and names its process and machine.
bool find_running_host(Display *display, RunningHost &found);
// --stop: signals the host on the display after checking that it is ours, and waits until
// its holder is gone. Returns the exit status.
int stop_running_host(const Options &options);

// --needed: exit status 0 (and a line saying why) when drawing on the root is not seen, a
// compositing manager owning _NET_WM_CM_S<screen> or XSCREENSAVER_WINDOW being set; else 1.
int report_whether_needed(const Options &options);

// ---- xpursuit on the target (scene.cpp) ---------------------------------------

// Has xpursuit wait for D's first map, until `patience` has passed.
void await_map(Host &host, Duration patience);
// Starts xpursuit on the target, once H is the lowest root child; on failure says why and
// ends the host.
void start_scene(Host &host);
// Asks xpursuit to stop so that it starts again with the new screen size.
void restart_scene(Host &host);
// Asks xpursuit to stop, and the host to end with it.
void stop_scene(Host &host);
// Reads the signalfd: passes stop and hang-up signals on, and follows xpursuit's end
// (started again, or the host's end with its status).
void follow_signals(Host &host);
// Starts xpursuit when D was not mapped in time; kills one that outlived its patience.
void follow_course_deadlines(Host &host);
// The earliest moment follow_course_deadlines has something to do, never if none.
TimePoint course_deadline(const Host &host);
bool has_ended(const Host &host);

// ---- The screen saver's window (saver.cpp) ----------------------------------------

// Takes XSCREENSAVER_WINDOW's window as the target (`text` is the variable's value); false,
// after saying why, when it names none.
bool take_saver_window(Host &host, const char *text);
// Whether `text` (XSCREENSAVER_WINDOW) names a window id, "0x..." hex or decimal.
bool parse_window_id(const char *text, Window &window);
// The window `text` (XSCREENSAVER_WINDOW) names when xpursuit can paint on it: a window
// that exists and shows what is drawn; else None, with why not.
Window usable_saver_window(Display *display, const char *text, std::string &why);
// Whether `window`, just destroyed, was the screen saver's: the scene ends with it.
bool is_saver_window(const Host &host, Window window);

// ---- Windows and stacking (windows.cpp) -------------------------------------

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

// ---- D's background (background.cpp) ---------------------------------------------

// A copy of the published wallpaper (_XROOTPMAP_ID, else ESETROOT_PMAP_ID when that one
// names no pixmap that can be copied), none without one.
OwnedPixmap copy_published_wallpaper(Host &host);
// Our own copy of `source` at the root's size and depth (tiled when smaller, converted when
// of another depth), or none when it can't be read: it vanished or has an unknown format.
OwnedPixmap copy_wallpaper(Host &host, Pixmap source);
// Copies the current wallpaper (the --wallpaper picture filled to the screen, else the
// published one) and shows it (show_background).
void update_background(Host &host);
// Sets D's background to the wallpaper copy, else the solid colour (with the icon desktops
// copied over it and the icon layer following them while there are any), and clears D.
void show_background(Host &host);
// Frees the composed background: the next show_background composes it anew (a new screen
// size).
void drop_background(Host &host);
// Copies what the mirrored windows drew since the last copy into D's background, clears
// those parts of D, and has the icon layer follow them.
void copy_damage(Host &host);

// ---- Icon desktops (mirror.cpp) ---------------------------------------------

// Sets icons.available when the server has the Composite, Damage and XFixes versions needed.
void query_mirror_extensions(Host &host);
// Looks at the windows listed now that were not listed before, and mirrors the desktop
// windows among them.
void find_icon_desktops(Host &host);
// Mirrors `window` if it is a mapped desktop window not mirrored yet; an unmapped one is
// watched, to be looked at again when it is mapped. May raise pending.window_manager and
// pending.background.
void examine_window(Host &host, Window window);
// The mirror of `window` (its desktop window), or of `damage`.
std::optional<size_t> mirror_of(const Host &host, Window window);
std::optional<size_t> mirror_of_damage(const Host &host, Damage damage);
// Whether `window` is the root child a mirrored window is in.
bool is_mirror_top(const Host &host, Window window);
// Stops mirroring: the window was unmapped (still_there) or destroyed.
void end_mirror(Host &host, size_t index, bool still_there);
// Stacking anew for a desktop without icons once icons.awaited_until has come.
void give_up_awaited_icon_desktop(Host &host);
// Reads where the mirrored window is now and how big; false when it is gone.
bool locate_mirror(Host &host, Mirror &mirror);
// Reads again where each mirrored window is; true when one moved or changed size.
bool mirrors_moved(Host &host);

// ---- The icon layer (icons.cpp) ---------------------------------------------

// Compares the whole composed background with layer.compared (the wallpaper the desktop
// program draws) and shapes the layer to where they differ (creating it the first time);
// empty while they can't be told apart.
void follow_icons(Host &host);
// The same for `area` (root coordinates) only, once the mirrors' drawing there is copied.
void follow_icon_parts(Host &host, Rect area);
// Stacks the layer directly above `below` (D), and maps it.
void place_icon_layer(Host &host, Window below);
void hide_icon_layer(Host &host);
void resize_icon_layer(Host &host);
// Says why the icons can't be told apart, once for each reason, when they still can't be
// by layer.tell_at.
void tell_why_icons_are_under(Host &host);

// ---- Foreign resources (foreign.cpp) ----------------------------------------

// Connects to the display or prints "xpursuit-desktop: cannot connect to X server NAME",
// and installs the error handlers: outside a ForeignScope every X error ends the program
// with Xlib's message (after a stop signal to the child named by stop_on_fatal_error).
Connection open_display(const Options &options);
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
// The windows a desktop window is looked for among: the window manager's _NET_CLIENT_LIST
// when it publishes one, else the root's children.
std::vector<Window> listed_windows(Display *display, Window root, const Atoms &atoms);
// Whether `window` is of the desktop type and shows what is drawn; its attributes are read
// too.
bool is_desktop_window(Display *display, const Atoms &atoms, Window window,
                       XWindowAttributes &attributes);
// The windows among `windows` whose type is the desktop's, read in one round trip.
std::vector<Window> desktop_typed(Display *display, const Atoms &atoms,
                                  const std::vector<Window> &windows);

// ---- Atoms (atoms.cpp) -----------------------------------------------------------

Atoms intern_atoms(Display *display, int screen);
// The name of the selection a host owns on `screen` while it runs.
std::string host_selection_name(int screen);

} // namespace desktop::x11
