// SPDX-License-Identifier: MIT
// GNOME Shell for one test: nested on a private Xvfb as a Wayland compositor, with its
// Xwayland, settings, extensions and monitors, its clients run as its user, its picture
// read back from the Xvfb.
#pragma once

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

// A GSettings value set before GNOME Shell starts: schema, key and the value as GVariant
// text ("'zoom'", "['ding@rastersoft.com']").
struct GnomeSetting {
  std::string schema, key, value;
};

struct GnomeOptions {
  int width = 1024, height = 768; // each monitor's mode
  int monitors = 1;               // side by side, from the left
  int scale = 1;                  // every monitor's
  std::vector<GnomeSetting> settings = {};
  // Files made in ~/Desktop (for the desktop-icons extension), each holding its name.
  std::vector<std::string> desktop_files = {};
  // GNOME's X11 session: `gnome-shell --x11` as the window manager and compositor of the
  // Xvfb itself (one monitor, the Xvfb's screen), in place of the nested Wayland one.
  bool x11 = false;
};

// GNOME Shell 43 runs as `gnome-shell --nested --wayland` in a window on an Xvfb of the
// test's own, with software GL, as the user nobody when the test runs as root, inside a
// mount namespace with a tmpfs over /run/systemd (the host's stale seats would make its
// login manager fail), on a system bus and a session bus of its own (dbus-run-session).
// The constructor returns once the shell has left the overview it starts in, Xwayland is
// up and the pointer is parked (park_pointer). Everything the session starts
// is ended by its pid on destruction, what those programs left behind too.
class GnomeSession {
public:
  explicit GnomeSession(GnomeOptions options = {});
  ~GnomeSession();
  GnomeSession(const GnomeSession &) = delete;
  GnomeSession &operator=(const GnomeSession &) = delete;

  const GnomeOptions &options() const { return options_; }
  const std::string &folder() const { return paths_.folder; }
  const std::string &home() const { return paths_.home; }
  const std::string &runtime_dir() const { return paths_.runtime; }
  const std::string &outer_display() const { return outer_->display_name(); }
  const std::string &x_display() const { return x_display_; } // Xwayland's ":N", or the Xvfb
  const std::string &xauthority() const { return xauthority_; }
  // The shell's picture on the outer Xvfb, in its pixels: every monitor's mode, side by side
  // (on X11, the Xvfb's whole screen).
  int screen_width() const { return options_.width * options_.monitors; }
  int screen_height() const { return options_.height; }

  // A copy of a built program its user may run; programs the host runs beside itself go in
  // the same folder.
  std::string install(const std::string &binary) const;
  // A path in the session's home its user may write, and read by the test.
  std::string writable_file(const std::string &name) const;

  // The environment of the shell's clients: a GNOME Wayland session's (WAYLAND_DISPLAY,
  // DISPLAY and XAUTHORITY of its Xwayland, XDG_CURRENT_DESKTOP=GNOME, its session bus).
  std::map<std::string, std::optional<std::string>> environment() const;
  std::vector<std::string> as_user(const std::vector<std::string> &argv) const;
  ProcessOptions client_options() const;
  ProcessResult run(const std::vector<std::string> &argv, std::chrono::milliseconds timeout = 10s);
  // `gsettings set SCHEMA KEY VALUE` while the shell runs; throws when it fails.
  void set(const std::string &schema, const std::string &key, const std::string &value);
  // xdotool on the outer Xvfb (where the shell takes its input); throws when it fails.
  void xdotool(const std::vector<std::string> &arguments);
  // The pointer to the bottom right corner of the shell's window, where the cursor the shell
  // draws hides nothing but a pixel.
  void park_pointer();

  // What the shell's window shows now: its monitors' pixels, 0x00RRGGBB.
  Image screen() const;
  // The tail of the shell's log, for assertion messages.
  std::string logs() const;

private:
  void make_folders();
  void write_scripts();
  void start_shell();
  void leave_overview();
  void end_everything();

  GnomeOptions options_;
  SessionFolders paths_;
  std::string bus_folder_, log_;
  std::string session_bus_, x_display_, xauthority_;
  std::unique_ptr<Xvfb> outer_;
  std::unique_ptr<Connection> outer_connection_;
  pid_t system_bus_pid_ = -1, shell_pid_ = -1;
};

} // namespace xtest
