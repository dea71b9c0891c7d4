// SPDX-License-Identifier: MIT
// The private scene: xpursuit on an X server only its host can reach (Xvfb, its screen in a
// file), the parts it draws and the pixels of that screen, for a presenter to show where
// the X root is not on the screen (the Wayland back end; a Plasma wallpaper plugin).
//
// The library knows nothing of the presenter: no Wayland, no toolkit. A presenter polls
// scene_fd() when it wants a frame's parts, takes them with take_damage() (no round trip:
// the server reports each drawn rectangle as an event), reads pixels() at stride() and
// shows them. Xvfb's screen file stays shareable: framebuffer.fd is the whole file,
// read-write, one row longer than Xvfb made it, so that a buffer starting at any pixel with
// the screen's stride lies within it (a wl_shm pool, say). The library owns the file, its
// mapping, the connection, Xvfb, xpursuit and the directory; a Scene's end is their end.
//
// Errors come back as values: start_scene() says why it failed; a connection that breaks
// (Xvfb gone, an X error on the host's own requests) makes scene_failure() non-empty and
// the scene is not read again. Xlib's I/O error handler can't return; the library sets a
// per-connection exit handler (XSetIOErrorExitHandler, libX11 1.8) that marks the scene
// broken and returns, after which Xlib's calls on that connection return at once. Xlib's
// error handler and I/O error handler are one per process: the library installs its own
// the first time it connects, and a presenter must not replace them.
//
// Children: xpursuit and Xvfb are children of the presenter's process. A presenter that
// reaps its children itself (a signalfd and waitpid(-1)) tells the scene with
// scene_reaped(); the scene never waits for a pid it was told of.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/geometry.h"
#include "desktop/picture.h"
#include "desktop/private_scene/directory.h"
#include "desktop/private_scene/owners.h"

namespace desktop::private_scene {

// What the private root shows where xpursuit draws nothing: the wallpaper filled to each
// part (an output's part of the screen, as a wallpaper program fills each output), else the
// build's colour. xpursuit's erase boxes clear to it. The file is decoded anew for each part
// as the scene starts, at that part's size, and the part dropped once drawn: a scene holds
// no picture, whatever the file's dimensions.
struct Background {
  Wallpaper wallpaper;     // no file: the build's colour
  std::vector<Rect> parts; // in the screen's coordinates
};

// How a start waits: while Xvfb starts, `fd` readable makes it call `give_up`, and the start
// ends as interrupted when that says so (a presenter's stop signals, read from a signalfd).
struct Interrupt {
  int fd = -1;
  std::function<bool()> give_up;
};

struct SceneRequest {
  int width = 0, height = 0; // the private screen, in pixels
  Background background;
  std::string program; // the xpursuit to run
  Interrupt interrupt;
};

enum class Start { started, failed, interrupted };

// Xvfb's screen file: the pool a presenter shares, the mapping it copies from.
struct Framebuffer {
  Fd fd;             // the whole file, read-write: wlroots maps a pool so
  Mapping mapping;   // the whole file, read only
  size_t offset = 0; // of the first pixel: the XWD header and its colour map come first
  int width = 0, height = 0, stride = 0;
};

// A child of the scene: ended with its owner (SIGTERM, a patience, SIGKILL) and reaped.
class Process {
public:
  Process() = default;
  Process(Process &&other) noexcept;
  Process &operator=(Process &&other) noexcept;
  ~Process() { end(); }
  pid_t pid() const { return pid_; }
  void adopt(pid_t pid) { pid_ = pid; }
  // Reaped by the presenter: nothing is left to end.
  void forget() { pid_ = 0; }
  void end();

private:
  pid_t pid_ = 0;
};

// What xpursuit does.
enum class Play {
  starting, // not started yet, or its start failed
  playing,
  paused,   // stopped (SIGSTOP): shown nowhere, it costs nothing
  stopping, // asked to end (SIGTERM)
  ended,    // reaped
};

struct Connection; // the host's connection to Xvfb; Xlib's handlers reach it

struct Scene {
  PrivateDirectory directory; // 0700: the cookie, Xvfb's log and screen
  std::string auth_file;      // MIT-MAGIC-COOKIE-1, 0600
  std::string display_name;   // ":N", as Xvfb chose it
  std::vector<unsigned char> cookie;
  Process server; // Xvfb
  std::unique_ptr<Connection> connection;
  Framebuffer framebuffer;
  Process xpursuit;
  Play play = Play::starting;
  Scene();
  Scene(Scene &&) noexcept;
  Scene &operator=(Scene &&) noexcept;
  ~Scene();
};

// Makes the scene's private directory and cookie; false after saying why in `error`. The
// directory is named in scene.directory from here on (a presenter may note it for a
// successor to clear, should it be killed).
bool prepare_scene(Scene &scene, std::string &error);
// Starts Xvfb of the request's size x 24 with the cookie, connects, paints the root's
// background, watches what is drawn and starts xpursuit on it.
Start start_scene(Scene &scene, const SceneRequest &request, std::string &error);

// The connection to poll for drawing; -1 when there is none or it broke.
int scene_fd(const Scene &scene);
// The rectangles drawn since the last call, read from what the server sent without waiting.
std::vector<Rect> take_damage(Scene &scene);
// Why the connection broke; "" while it works.
const std::string &scene_failure(const Scene &scene);

// The screen's first pixel (32-bit XRGB words, little endian) and its row stride in bytes.
const unsigned char *pixels(const Scene &scene);
int stride(const Scene &scene);

// SIGSTOP and SIGCONT to a playing xpursuit.
void pause_scene(Scene &scene);
void resume_scene(Scene &scene);
// Asks xpursuit to end (SIGTERM; a paused one is continued to act on it).
void stop_scene(Scene &scene);
// Ends xpursuit outright (SIGKILL), for a stop past its patience.
void kill_scene(Scene &scene);
// Ends xpursuit alone outright, for a scene that must make way for another: its server
// ends with the scene's record as on any end.
void kill_xpursuit(Scene &scene);

enum class Reaped { other, xpursuit, server };
// The presenter reaped `pid`: whether it was this scene's xpursuit or Xvfb.
Reaped scene_reaped(Scene &scene, pid_t pid);

} // namespace desktop::private_scene
