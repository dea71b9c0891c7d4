// SPDX-License-Identifier: MIT
// A real X desktop for one test: Xvfb, a session bus, a window manager, a compositor, a
// wallpaper and a client window, each from Debian and each ended by its pid.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/client_set.h"
#include "support/pixels.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace xtest {

enum class WindowManager { none, openbox, fvwm, i3, xfwm4, ctwm };
// xfwm4 is xfwm4's own compositor and needs WindowManager::xfwm4.
enum class Compositor { none, picom, xcompmgr, xfwm4 };
// feh and hsetroot both publish the wallpaper in _XROOTPMAP_ID and ESETROOT_PMAP_ID.
enum class Wallpaper { none, feh, hsetroot };
// Programs that cover the root with a desktop window of their own (wallpaper and icons).
enum class IconDesktop { none, pcmanfm, xfdesktop };

const char *name_of(WindowManager window_manager);
const char *name_of(Compositor compositor);
const char *name_of(Wallpaper wallpaper);
const char *name_of(IconDesktop icon_desktop);

struct DesktopOptions {
  WindowManager window_manager = WindowManager::none;
  Compositor compositor = Compositor::none;
  Wallpaper wallpaper = Wallpaper::feh;
  IconDesktop icon_desktop = IconDesktop::none;
  // Made in ~/Desktop before the icon desktop starts, each holding its name and a newline.
  std::vector<std::string> desktop_files = {};
  bool client = true; // an xlogo over part of the road, at client_geometry
  int width = 1024, height = 768;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

// Asked of the client: over the road, and inside a screen shrunk to 800x600. The window
// manager may move it a little for its frame.
constexpr Rect client_geometry = {480, 160, 240, 180};

// Everything the session starts is ended by its pid on destruction, in the reverse order
// of its start, and then whatever those programs left behind (the test process is their
// subreaper, so orphans such as dbus-activated services come back to it). Every process a
// test starts against the session must end before the session does.
class DesktopSession {
public:
  explicit DesktopSession(DesktopOptions options);
  ~DesktopSession();
  DesktopSession(const DesktopSession &) = delete;
  DesktopSession &operator=(const DesktopSession &) = delete;

  const DesktopOptions &options() const { return options_; }
  const std::string &display_name() const { return server_.display_name(); }
  Display *display() const { return connection_->get(); }
  Window root() const { return connection_->root(); }
  const std::string &folder() const { return folder_; } // the session's temp folder
  const std::string &home() const { return home_; }
  // A wallpaper image the session wrote (a PPM gradient of the screen's size, in colours
  // none of the scene's), and a second one of other colours.
  const std::string &wallpaper_file() const { return wallpaper_file_; }
  std::string write_wallpaper(const std::string &name, int seed) const;
  // The session's wallpaper as the screen shows it (a TrueColor screen); empty without one.
  Image wallpaper_pixels() const;

  // The environment of the session's programs: DISPLAY, HOME, XDG_*, the bus; no screen
  // saver window, no Wayland, no session manager.
  std::map<std::string, std::optional<std::string>> environment() const;
  ProcessOptions process_options() const;

  // Starts a program of the desktop with its output in a log of the session; it is ended
  // by its pid at the end (or earlier by end()).
  pid_t launch(const std::string &name, const std::vector<std::string> &argv,
               std::map<std::string, std::optional<std::string>> extra_environment = {});
  // Ends a launched program now: SIGTERM, then SIGKILL when it lingers. Reaps it.
  void end(pid_t pid);
  // Whether a launched program still runs (reaps it when it has ended).
  bool running(pid_t pid);
  // Runs a program of the desktop to its end, as xtest::run does (the timeout is scaled).
  ProcessResult run(const std::vector<std::string> &argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The tail of every log, for assertion messages.
  std::string logs() const;

  // ---- Waiting on the desktop ------------------------------------------------
  // The owner of a selection ("WM_S0", "_NET_WM_CM_S0"), None without one.
  Window selection_owner(const char *selection) const;
  // Waits until a window manager owns WM_S0 (other than `previous`), redirects the root's
  // children and, where it speaks EWMH, names a live _NET_SUPPORTING_WM_CHECK window.
  void wait_for_window_manager(Window previous = 0) const;
  void wait_for_compositor() const;
  // Waits until the whole screen is unchanged over a few reads in a row, and returns it.
  Image settled_screen() const;
  // The root as shown (a compositor's output too).
  Image screen() const;

  // The client window and its frame on the root; empty without a client.
  Rect client() const { return client_; }
  Rect client_frame() const { return client_frame_; }
  // The frame with the room a compositor's shadow takes around it (xfwm4 casts one).
  Rect client_surroundings() const;
  Window client_window() const { return client_window_; }
  // The client is viewable and, when a window manager runs, in a frame of its own.
  bool client_framed() const;
  // The window the client is in now: its frame, or the root.
  Window client_parent() const;
  // The window manager the session started (it may have been replaced since); -1 without.
  pid_t window_manager_pid() const { return window_manager_pid_; }
  // The icon desktop's window; None without one.
  Window icon_desktop_window() const { return icon_window_; }
  // The icon desktop's process while it runs, else -1.
  pid_t icon_desktop_pid() const { return icon_pid_; }
  // A file in the icon desktop's folder (~/Desktop), shown as an icon.
  std::string desktop_folder() const { return home_ + "/Desktop"; }
  // Where the session's application for text files copies a file it opens (pcmanfm opens
  // a text file's icon with it; xfdesktop hands files to Thunar instead).
  std::string opened_copy() const { return folder_ + "/opened"; }
  // Ends the icon desktop by its pid and waits until its window is gone.
  void end_icon_desktop();
  // Starts the icon desktop of the options (again) and waits until its window is viewable.
  void start_icon_desktop();

private:
  void make_folders();
  void start_bus();
  void set_wallpaper();
  void start_window_manager();
  void start_compositor();
  void write_icon_desktop_settings();
  void start_client();
  void end_everything();

  DesktopOptions options_;
  std::string folder_, home_, wallpaper_file_;
  Xvfb server_;
  std::unique_ptr<Connection> connection_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t window_manager_pid_ = -1;
  std::vector<pid_t> bus_watchers_; // dbus-launch's watcher of the server (--exit-with-x11)
  ClientSet clients_;               // ended before the server goes
  Rect client_, client_frame_;
  Window client_window_ = 0;
  Window icon_window_ = 0;
  pid_t icon_pid_ = -1;
};

// The first window whose WM_CLASS class is `res_class` (and that is viewable, unless asked
// otherwise), searched depth first from `top`; None if there is none.
Window find_window_with_class(Display *display, Window top, const std::string &res_class,
                              bool only_viewable = true);
// The rectangle of a window in root coordinates (its inside, without the border).
Rect root_rect(Display *display, Window window);

// A window as the server described it at one moment.
struct WindowState {
  Window window = 0, parent = 0;
  bool viewable = false, override_redirect = false;
  Rect rect;             // in root coordinates
  std::string res_class; // WM_CLASS's class, "" without one
  std::string name;      // WM_NAME, "" without one
};
// Every window below `top`, depth first, each window's children from the bottom of their
// stack up; a window that vanishes meanwhile is left out.
std::vector<WindowState> window_tree(Display *display, Window top);

} // namespace xtest
