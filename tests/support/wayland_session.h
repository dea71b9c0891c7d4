// SPDX-License-Identifier: MIT
// A headless Wayland compositor for one test (sway, phoc or weston), its clients run as the
// compositor's user, screenshots of its outputs with grim, its outputs placed and scaled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/client_set.h"
#include "support/process.h"

namespace xtest {

enum class WaylandCompositor { sway, phoc, weston };
const char *name_of(WaylandCompositor compositor);

// Where an output's top left lies in the layout (logical pixels), and its scale.
struct OutputPlace {
  int x = 0, y = 0;
  double scale = 1;
};

struct WaylandOptions {
  WaylandCompositor compositor = WaylandCompositor::sway;
  int width = 640, height = 480; // every headless output's mode
  int outputs = 1;               // HEADLESS-1 to HEADLESS-N (sway and phoc)
  // The outputs' places in the order of their names; those past the list sit at scale 1 to
  // the right of the one before, at its height. Empty: side by side from 0,0.
  std::vector<OutputPlace> places = {};
};

// An output as the compositor lays it out: its place and size in logical pixels (what
// xdg-output reports), its mode in physical pixels, and its scale.
struct OutputState {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  int mode_width = 0, mode_height = 0;
  double scale = 1;
};

// An output's picture as grim read it.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels; // 0x00RRGGBB, row-major
  uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// The compositor runs headless on the pixman renderer, under a session bus of its own, in a
// temporary folder holding its HOME, XDG_RUNTIME_DIR (0700) and XDG folders. sway refuses
// to run as root: when the test runs as root, the compositor and every client the session
// starts run as the user nobody. Everything the session starts is ended by its pid on
// destruction, the processes it left behind too (the test process is their subreaper).
class WaylandSession {
public:
  explicit WaylandSession(WaylandOptions options = {});
  ~WaylandSession();
  WaylandSession(const WaylandSession &) = delete;
  WaylandSession &operator=(const WaylandSession &) = delete;

  const WaylandOptions &options() const { return options_; }
  const std::string &folder() const { return paths_.folder; }
  const std::string &runtime_dir() const { return paths_.runtime; }
  const std::string &display_name() const { return display_; } // WAYLAND_DISPLAY
  pid_t compositor_pid() const { return compositor_pid_; }

  // A copy of a built program in a folder the session's user can run it from, made at the
  // first call; programs the host runs beside itself go in the same folder.
  std::string install(const std::string &binary) const;
  // A file the session's user may write (grim's output, a wallpaper), and its path.
  std::string writable_file(const std::string &name) const;

  // The environment of the compositor's clients: WAYLAND_DISPLAY, HOME, XDG_*, the bus,
  // SWAYSOCK for sway; no X display, no session type.
  std::map<std::string, std::optional<std::string>> environment() const;
  // argv run as the session's user, dying with the test.
  std::vector<std::string> as_user(const std::vector<std::string> &argv) const;
  ProcessOptions client_options() const;

  // Starts a client with its output in a log; ended by its pid at the end, or by end().
  pid_t launch(const std::string &name, const std::vector<std::string> &argv);
  // Ends a launched client: SIGTERM, then SIGKILL when it lingers; its wait status. The host
  // may take 20 s to end, giving a busy xpursuit time: both waits outlast that.
  int end(pid_t pid);
  // The wait status of a launched client once it ended by itself within the timeout.
  std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds timeout = 30s);
  bool running(pid_t pid);
  // Runs a client to its end.
  ProcessResult run(const std::vector<std::string> &argv, std::chrono::milliseconds timeout = 10s);
  // swaymsg with these arguments (sway only); throws when it fails.
  std::string swaymsg(const std::vector<std::string> &arguments);
  // The outputs now, in the order of their names (sway: its IPC; phoc: wlr-randr).
  std::vector<OutputState> outputs();
  // Moves an output's top left to x, y of the layout, or sets its scale or mode (sway:
  // swaymsg; phoc: wlr-randr); throws when the compositor refuses.
  void place_output(const std::string &name, int x, int y);
  void scale_output(const std::string &name, double scale);
  void mode_output(const std::string &name, int width, int height);
  // A new headless output (sway only: create_output), placed by sway to the right of the
  // others; its name once it is there.
  std::string add_output();
  // An output's picture now (the whole layout's when `output` is empty, at the largest
  // scale), through grim; throws when grim fails.
  Screenshot screenshot(const std::string &output = "") const;
  // The tail of every log, for assertion messages.
  std::string logs() const;

private:
  void make_folders();
  void write_config();
  void start_compositor();
  std::vector<OutputPlace> places() const;
  void configure_output(const std::string &name, const std::vector<std::string> &sway,
                        const std::vector<std::string> &wlr_randr);
  void end_everything();

  WaylandOptions options_;
  SessionFolders paths_;
  std::string display_, swaysock_;
  pid_t compositor_pid_ = -1;
  ClientSet clients_;
};

// The 0x00RRGGBB pixels of a binary PPM (P6, maxval 255); throws on anything else.
Screenshot read_ppm(const std::string &path);
// Writes a binary PPM.
void write_ppm(const std::string &path, const Screenshot &picture);

} // namespace xtest
