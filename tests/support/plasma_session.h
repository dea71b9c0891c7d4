// SPDX-License-Identifier: MIT
// KDE Plasma for one test: kwin_wayland on virtual outputs or nested on an Xvfb, the activity
// manager and plasmashell, its scripting interface, its clients run as its user, its picture.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/client_set.h"
#include "support/pixels.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace xtest {

struct PlasmaOptions {
  int width = 1024, height = 768; // each output's size in logical pixels
  int outputs = 1;                // side by side, from the left
  int scale = 1;                  // every output's; an output is width x scale pixels wide
  // kwin nested on an Xvfb of the test's own (QPainter): clicks with xdotool, pictures with
  // XGetImage. Else kwin's virtual outputs with OpenGL on llvmpipe, pictures with spectacle.
  bool nested = false;
  bool plasmashell = true;                 // false: kwin and the activity manager alone
  std::vector<std::string> data_dirs = {}; // before XDG_DATA_DIRS's own (the build's plasma/share)
  std::vector<std::string> qml_imports = {};                         // QML2_IMPORT_PATH
  std::vector<std::pair<std::string, std::string>> environment = {}; // more, for plasmashell
  // Files made in ~/Desktop before plasmashell starts, each holding its name.
  std::vector<std::string> desktop_files = {};
};

// kwin_wayland runs from a copy of its binary (the installed one carries a file capability
// outside this machine's bounding set), as the user nobody when the test runs as root, under
// a session bus of its own (dbus-run-session), in a temporary folder holding its HOME,
// XDG_RUNTIME_DIR (0700) and XDG folders. The constructor returns once plasmashell has a
// desktop on every output and its wallpaper has settled on the screen. Everything the
// session starts is ended by its pid on destruction, what those programs left behind too
// (the test process is their subreaper).
class PlasmaSession {
public:
  explicit PlasmaSession(PlasmaOptions options = {});
  ~PlasmaSession();
  PlasmaSession(const PlasmaSession &) = delete;
  PlasmaSession &operator=(const PlasmaSession &) = delete;

  const PlasmaOptions &options() const { return options_; }
  const std::string &folder() const { return paths_.folder; }
  const std::string &home() const { return paths_.home; }
  std::string desktop_folder() const { return paths_.home + "/Desktop"; }
  const std::string &runtime_dir() const { return paths_.runtime; }
  const std::string &display_name() const { return display_; } // WAYLAND_DISPLAY
  const std::string &session_bus() const { return session_bus_; }
  // The outer Xvfb of a nested session ("" for virtual outputs).
  std::string outer_display() const { return outer_ ? outer_->display_name() : ""; }
  // The picture's size in pixels: every output's, side by side.
  int screen_width() const { return options_.width * options_.scale * options_.outputs; }
  int screen_height() const { return options_.height * options_.scale; }

  // plasmashell's scripting interface (org.kde.PlasmaShell.evaluateScript on /PlasmaShell):
  // what the script print()ed; throws with the shell's error when it fails.
  std::string evaluate(const std::string &script);
  // Every desktop's wallpaper type, and keys of its group [Wallpaper][plugin][General].
  void use_wallpaper(const std::string &plugin,
                     const std::vector<std::pair<std::string, std::string>> &config = {});
  // Every desktop's wallpaper type, by its screen's number.
  std::vector<std::string> wallpapers();

  // An output's picture now, 0x00RRGGBB, in its own pixels (at(0, 0) is its top left); -1:
  // all outputs side by side. Nested: XGetImage of the outer Xvfb; else spectacle.
  Image screen(int output = -1) const;
  // A click at x, y of the picture (all outputs side by side), `count` times (a double
  // click: 2), through xdotool on the outer Xvfb; false on virtual outputs, which take no
  // input.
  bool click(int x, int y, int button = 1, int count = 1);

  pid_t compositor_pid() const { return kwin_pid_; }
  pid_t plasmashell_pid() const { return plasmashell_pid_; }
  // Sends the signal to plasmashell; its end is then the test's to wait for
  // (wait_for_end(plasmashell_pid())).
  void kill_plasmashell(int signal);
  // Starts plasmashell again after its end, and waits for it as the constructor does.
  void restart_plasmashell();

  // A copy of a built program its user may run; programs the host runs beside itself go in
  // the same folder.
  std::string install(const std::string &binary) const;
  // A file in the session's home its user may write, and its path.
  std::string writable_file(const std::string &name) const;

  // The environment of kwin's clients: a Plasma Wayland session's (WAYLAND_DISPLAY,
  // QT_QPA_PLATFORM=wayland, XDG_CURRENT_DESKTOP=KDE, the session bus, the data and QML
  // folders of the options); no X display.
  std::map<std::string, std::optional<std::string>> environment() const;
  // argv run as the session's user, dying with the test.
  std::vector<std::string> as_user(const std::vector<std::string> &argv) const;
  ProcessOptions client_options() const;
  // Starts a client with its output in a log; ended by its pid at the end, or by end().
  pid_t launch(const std::string &name, const std::vector<std::string> &argv);
  int end(pid_t pid);
  std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds timeout = 10s);
  bool running(pid_t pid);
  // Runs a client to its end.
  ProcessResult run(const std::vector<std::string> &argv, std::chrono::milliseconds timeout = 10s);
  // Whether a name has an owner on the session bus.
  bool bus_name_owned(const std::string &name);

  // The tail of kwin's, the activity manager's and plasmashell's logs, for failure messages.
  std::string logs() const;

private:
  void make_folders();
  void write_config();
  void write_session_script();
  void start_kwin();
  void start_activity_manager();
  void start_plasmashell();
  void place_nested_outputs();
  void end_everything();

  PlasmaOptions options_;
  SessionFolders paths_;
  std::string display_, session_bus_;
  std::unique_ptr<Xvfb> outer_;
  std::unique_ptr<Connection> outer_connection_;
  pid_t session_pid_ = -1, kwin_pid_ = -1, activity_manager_pid_ = -1, plasmashell_pid_ = -1;
  ClientSet clients_;
};

// A GVariant text's string ("('text',)" as gdbus prints a method's answer) unquoted; throws
// when it holds none.
std::string gvariant_string(const std::string &text);

} // namespace xtest
