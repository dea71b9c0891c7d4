// SPDX-License-Identifier: MIT
// The private scene's X side: the cookie (libXau), Xvfb's start with its screen in a file,
// the host's connection and its handlers, the root's background, the drawn rectangles, and
// xpursuit on it.
#include "desktop/private_scene/scene.h"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "desktop/host_process.h"
#include "desktop/spawn.h"
#include "desktop/xpursuit_child.h"
#include "desktop/clock.h"
#include "desktop/background.h"

namespace desktop::private_scene {

// The failure comes first: closing the display may call the I/O exit handler, which writes
// it, and members end in the reverse of their order.
struct Connection {
  std::string failure; // the connection broke: it is not read again
  int damage_event_base = 0;
  Owned<Display, XCloseDisplay> display;
};

namespace {

constexpr const char *cookie_name = "MIT-MAGIC-COOKIE-1";
// Xvfb is up within a second on any machine this runs on; a loaded one gets ten.
constexpr auto server_start_patience = std::chrono::seconds(10);
// What a child is given to end on SIGTERM before SIGKILL.
constexpr auto end_patience = std::chrono::seconds(5);

// Asks a child to end, stopped (SIGSTOP) or not. SIGCONT goes first: sent after SIGTERM it
// could reach the child on its way out and discard a stop signal it waits for there (a
// sanitizer's leak check stops the process by ptrace, whose SIGSTOP a later SIGCONT
// removes, and then waits for that stop for ever, spinning).
void continue_and_stop(pid_t pid) {
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
}

// ---- Xlib's handlers ---------------------------------------------------------------

// Xlib's error handler is one per process and knows only the Display: the connections
// open, for it to find the one that broke.
std::vector<Connection *> open_connections;

void broke(Connection &connection, const std::string &why) {
  if (connection.failure.empty()) {
    connection.failure = why;
  }
}

// Only the host's own requests go to its private server: any error is a broken server.
int protocol_error(Display *display, XErrorEvent *event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  for (Connection *connection : open_connections) {
    if (connection->display.get() == display) {
      broke(*connection, std::string("X error on the private server: ") + text);
    }
  }
  return 0;
}

// Xlib's own message would say it exits, which it doesn't: the exit handler returns.
int io_error(Display *) {
  return 0;
}

void io_exit(Display *, void *data) {
  broke(*static_cast<Connection *>(data), "the private X server (Xvfb) went away");
}

// ---- The authority file ---------------------------------------------------------

// Writes the file whole under another name and renames it: a client never reads half of
// it. Xvfb takes every cookie of the file, whatever address and number it is filed under;
// the display number is not known before Xvfb picks it, so the first file holds the cookie
// under the wildcard family alone. Clients look a cookie up by their display's number: once
// Xvfb has told it, the file is written again with it (Xvfb, run with -noreset, never reads
// the file again).
bool write_authority(const Scene &scene, const std::string &number) {
  std::string temporary = scene.auth_file + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE *file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  std::string machine = machine_name();
  auto entry = [&](unsigned short family, std::string address) {
    std::string name = cookie_name, display_number = number;
    std::string data(scene.cookie.begin(), scene.cookie.end());
    Xauth auth = {family,
                  static_cast<unsigned short>(address.size()),
                  address.data(),
                  static_cast<unsigned short>(display_number.size()),
                  display_number.data(),
                  static_cast<unsigned short>(name.size()),
                  name.data(),
                  static_cast<unsigned short>(data.size()),
                  data.data()};
    return XauWriteAuth(file, &auth) == 1;
  };
  bool written = (number.empty() || entry(FamilyLocal, machine)) && entry(FamilyWild, "");
  return fclose(file) == 0 && written && rename(temporary.c_str(), scene.auth_file.c_str()) == 0;
}

// ---- Xvfb -------------------------------------------------------------------------

// spawn() runs a path (its argv and environment are made before the fork, and execvp would
// build neither there): Xvfb is looked up as execvp looks, in each folder of PATH in turn,
// its default when unset.
std::string find_in_path(const std::string &program) {
  const char *path = getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = std::min(folders.find(':', start), folders.size());
    std::string folder = end > start ? folders.substr(start, end - start) : ".";
    std::string candidate = folder + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == folders.size()) {
      return std::string();
    }
    start = end + 1;
  }
}

enum class Read { number, failed, interrupted };

// The display number Xvfb writes on its -displayfd once it accepts clients.
Read read_display_number(int fd, const Interrupt &interrupt, std::string &number) {
  TimePoint deadline = Clock::now() + server_start_patience;
  while (number.empty() || number.back() != '\n') {
    pollfd fds[] = {{fd, POLLIN, 0}, {interrupt.fd, POLLIN, 0}};
    int ready = poll(fds, 2, poll_timeout_until(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return Read::failed;
    }
    if ((fds[1].revents & POLLIN) && interrupt.give_up && interrupt.give_up()) {
      return Read::interrupted;
    }
    if (fds[0].revents != 0) {
      char buffer[32];
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) {
        return Read::failed;
      }
      number.append(buffer, size_t(got));
    }
  }
  number.pop_back();
  return Read::number;
}

std::string read_log(const std::string &path) {
  std::ifstream said(path);
  return std::string((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
}

Start start_xvfb(Scene &scene, const SceneRequest &request, std::string &error) {
  std::string xvfb = find_in_path("Xvfb");
  if (xvfb.empty()) {
    error = "cannot find Xvfb (Debian: the xvfb package)";
    return Start::failed;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    return Start::failed;
  }
  Fd number_read(pipe_fds[0]), number_write(pipe_fds[1]);
  const std::string &directory = scene.directory.path();
  std::string screen = std::to_string(request.width) + "x" + std::to_string(request.height) + "x24";
  // Its own process group keeps the terminal's
  // Ctrl-C away: Xvfb must outlive xpursuit, which clears its window on the way out.
  // -noreset keeps the root's background when the last client leaves; -nolisten tcp and the
  // cookie keep every other client out.
  Spawn what = {{xvfb, "-displayfd", std::to_string(number_write.get()), "-nolisten", "tcp",
                 "-auth", scene.auth_file, "-fbdir", directory, "-noreset", "-screen", "0", screen},
                {},
                number_write.get(),
                true};
  // Xvfb's messages go to a log in the private directory: it names every display it found
  // taken on its way to a free one, which is no news; its log is shown when it fails.
  std::string log = directory + "/Xvfb.log";
  Fd log_fd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Fd own_stderr(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (log_fd && own_stderr) {
    dup2(log_fd.get(), STDERR_FILENO);
  }
  pid_t pid = spawn(what);
  if (log_fd && own_stderr) {
    dup2(own_stderr.get(), STDERR_FILENO);
  }
  number_write.reset();
  if (pid <= 0) {
    error = "cannot run " + xvfb + ": " + strerror(errno);
    return Start::failed;
  }
  scene.server.adopt(pid);
  std::string number;
  switch (read_display_number(number_read.get(), request.interrupt, number)) {
  case Read::interrupted:
    return Start::interrupted;
  case Read::failed: {
    std::string text = read_log(log);
    error = "Xvfb did not start (" + xvfb + ")" + (text.empty() ? std::string() : ":\n" + text);
    return Start::failed;
  }
  case Read::number:
    break;
  }
  scene.display_name = ":" + number;
  if (!write_authority(scene, number)) {
    error = "cannot write " + scene.auth_file + ": " + strerror(errno);
    return Start::failed;
  }
  return Start::started;
}

// ---- The host's connection ----------------------------------------------------------

bool connect_to_server(Scene &scene, std::string &error) {
  XSetAuthorization(const_cast<char *>(cookie_name), int(strlen(cookie_name)),
                    reinterpret_cast<char *>(scene.cookie.data()), int(scene.cookie.size()));
  auto connection = std::make_unique<Connection>();
  connection->display.reset(XOpenDisplay(scene.display_name.c_str()));
  if (connection->display == nullptr) {
    error = "cannot connect to the private X server " + scene.display_name;
    return false;
  }
  Display *display = connection->display.get();
  fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
  XSetErrorHandler(protocol_error);
  XSetIOErrorHandler(io_error);
  XSetIOErrorExitHandler(display, io_exit, connection.get());
  open_connections.push_back(connection.get());
  scene.connection = std::move(connection);
  return true;
}

void paint_background(Display *display, int width, int height, const Background &background) {
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  unsigned long colour = background_pixel(display, screen, DefaultColormap(display, screen));
  if (background.wallpaper.file.empty()) {
    XSetWindowBackground(display, root, colour);
    XClearWindow(display, root);
    return;
  }
  // The colour first, where no part is drawn: a part whose picture can't be decoded (said on
  // stderr) and the screen outside every output.
  Pixmap pixmap = XCreatePixmap(display, root, unsigned(width), unsigned(height),
                                unsigned(DefaultDepth(display, screen)));
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XSetForeground(display, gc, colour);
  XFillRectangle(display, pixmap, gc, 0, 0, unsigned(width), unsigned(height));
  XFreeGC(display, gc);
  for (const Rect &area : background.parts) {
    RgbPicture part = fill_picture(background.wallpaper, area.width, area.height);
    if (!part.pixels.empty()) {
      draw_picture(display, screen, pixmap, area.x, area.y, part);
    }
  }
  XSetWindowBackgroundPixmap(display, root, pixmap);
  XFreePixmap(display, pixmap); // the root keeps it
  XClearWindow(display, root);
}

// Every rectangle drawn on the root comes as an event of its own: a frame's parts are read
// from what the server sent, with no request and no round trip.
bool watch_drawing(Connection &connection, std::string &error) {
  Display *display = connection.display.get();
  int error_base = 0;
  if (!XDamageQueryExtension(display, &connection.damage_event_base, &error_base)) {
    error = "the private X server lacks Damage";
    return false;
  }
  XDamageCreate(display, DefaultRootWindow(display), XDamageReportRawRectangles);
  return true;
}

// ---- The framebuffer file ------------------------------------------------------------

uint32_t big_endian(const unsigned char *at) {
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

// Reads the XWD header Xvfb keeps in front of its pixels. Its fields, 32 bits each, big
// endian: header size, version, format, depth, width, height, x offset, byte order, bitmap
// unit, bit order, pad, bits per pixel, bytes per line, visual class, the red, green and
// blue masks, bits per RGB, colour map entries, colours; the colour map (12 bytes a colour)
// follows the header, then the pixels.
bool open_framebuffer(Scene &scene, int width, int height, std::string &error) {
  Framebuffer &f = scene.framebuffer;
  std::string path = scene.directory.path() + "/Xvfb_screen0";
  f.fd.reset(open(path.c_str(), O_RDWR | O_CLOEXEC));
  unsigned char header[100] = {};
  struct stat file = {};
  if (!f.fd || pread(f.fd.get(), header, sizeof header, 0) != ssize_t(sizeof header) ||
      fstat(f.fd.get(), &file) != 0) {
    error = "cannot read Xvfb's screen in " + path + ": " + strerror(errno);
    return false;
  }
  auto field = [&](int index) { return big_endian(header + 4 * index); };
  f.width = int(field(4));
  f.height = int(field(5));
  f.stride = int(field(12));
  f.offset = size_t(field(0)) + size_t(field(19)) * 12;
  size_t size = size_t(file.st_size);
  // XRGB8888: 32-bit little-endian words, red in bits 16 to 23.
  bool xrgb = field(3) == 24 && field(11) == 32 && field(7) == 0 && field(14) == 0xff0000 &&
              field(15) == 0xff00 && field(16) == 0xff;
  if (!xrgb || f.width != width || f.height != height ||
      f.offset + size_t(f.stride) * size_t(f.height) > size) {
    error = "Xvfb's screen in " + path + " is not " + std::to_string(width) + "x" +
            std::to_string(height) + " in 32-bit XRGB";
    return false;
  }
  // One row more: a buffer that starts right of the first column ends past the last pixel
  // by less than a row, and a compositor wants every buffer within its pool. Xvfb keeps
  // its own mapping of the first part.
  size += size_t(f.stride);
  if (ftruncate(f.fd.get(), off_t(size)) == 0) {
    f.mapping = map_shared(f.fd.get(), size, PROT_READ);
  }
  if (!f.mapping) {
    error = "cannot map Xvfb's screen in " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

} // namespace

// ---- The records' ends ------------------------------------------------------------------

Process::Process(Process &&other) noexcept : pid_(std::exchange(other.pid_, 0)) {}

Process &Process::operator=(Process &&other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, 0);
  }
  return *this;
}

void Process::end() {
  if (pid_ <= 0) {
    return;
  }
  continue_and_stop(pid_);
  bool ended = wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) != 0; }, end_patience);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = 0;
}

Scene::Scene() = default;
Scene::Scene(Scene &&) noexcept = default;
Scene &Scene::operator=(Scene &&) noexcept = default;

Scene::~Scene() {
  // xpursuit first, which needs its server to end cleanly; then the server, before the
  // connection closes: a stopped one would hold XCloseDisplay's round trip for ever, a gone
  // one makes it return at once.
  xpursuit.end();
  server.end();
  if (connection != nullptr) {
    std::erase(open_connections, connection.get());
  }
}

// ---- The interface -------------------------------------------------------------------

bool prepare_scene(Scene &scene, std::string &error) {
  std::string why;
  scene.directory = PrivateDirectory(make_private_directory(why));
  if (scene.directory.path().empty()) {
    error = why;
    return false;
  }
  scene.auth_file = scene.directory.path() + "/auth";
  scene.cookie.resize(16);
  if (getrandom(scene.cookie.data(), scene.cookie.size(), 0) != ssize_t(scene.cookie.size()) ||
      !write_authority(scene, "")) {
    error = "cannot write the cookie in " + scene.directory.path() + ": " + strerror(errno);
    return false;
  }
  return true;
}

Start start_scene(Scene &scene, const SceneRequest &request, std::string &error) {
  Start xvfb = start_xvfb(scene, request, error);
  if (xvfb != Start::started) {
    return xvfb;
  }
  if (!connect_to_server(scene, error) ||
      !open_framebuffer(scene, request.width, request.height, error) ||
      !watch_drawing(*scene.connection, error)) {
    return Start::failed;
  }
  Display *display = scene.connection->display.get();
  paint_background(display, request.width, request.height, request.background);
  XSync(display, False);
  if (!scene_failure(scene).empty()) {
    error = scene_failure(scene);
    return Start::failed;
  }
  Child child{request.program};
  if (!start_xpursuit(child, scene.display_name, {"XAUTHORITY=" + scene.auth_file})) {
    error = "cannot start " + request.program + ": " + strerror(errno);
    return Start::failed;
  }
  scene.xpursuit.adopt(child.pid);
  scene.play = Play::playing;
  return Start::started;
}

int scene_fd(const Scene &scene) {
  if (scene.connection == nullptr || !scene.connection->failure.empty()) {
    return -1;
  }
  return ConnectionNumber(scene.connection->display.get());
}

std::vector<Rect> take_damage(Scene &scene) {
  std::vector<Rect> parts;
  if (scene_fd(scene) < 0) {
    return parts;
  }
  Connection &connection = *scene.connection;
  Display *display = connection.display.get();
  // One read of what the socket holds; what comes after it waits for the next call, which
  // the socket's readiness asks for.
  for (int queued = XEventsQueued(display, QueuedAfterReading);
       queued > 0 && connection.failure.empty(); queued = XEventsQueued(display, QueuedAlready)) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != connection.damage_event_base + XDamageNotify) {
      continue;
    }
    const XRectangle &area = reinterpret_cast<const XDamageNotifyEvent &>(event).area;
    add_part(parts, {area.x, area.y, area.width, area.height});
  }
  return parts;
}

const std::string &scene_failure(const Scene &scene) {
  static const std::string none;
  return scene.connection != nullptr ? scene.connection->failure : none;
}

const unsigned char *pixels(const Scene &scene) {
  return scene.framebuffer.mapping.bytes() + scene.framebuffer.offset;
}

int stride(const Scene &scene) {
  return scene.framebuffer.stride;
}

void pause_scene(Scene &scene) {
  if (scene.play == Play::playing) {
    kill(scene.xpursuit.pid(), SIGSTOP);
    scene.play = Play::paused;
  }
}

void resume_scene(Scene &scene) {
  if (scene.play == Play::paused) {
    kill(scene.xpursuit.pid(), SIGCONT);
    scene.play = Play::playing;
  }
}

void stop_scene(Scene &scene) {
  switch (scene.play) {
  case Play::playing:
  case Play::paused:
    continue_and_stop(scene.xpursuit.pid());
    scene.play = Play::stopping;
    break;
  case Play::starting: // its start failed: its children end with it
  case Play::stopping:
  case Play::ended:
    break;
  }
}

void kill_scene(Scene &scene) {
  if (scene.xpursuit.pid() > 0) {
    kill(scene.xpursuit.pid(), SIGKILL);
  }
  if (scene.server.pid() > 0) {
    kill(scene.server.pid(), SIGKILL);
  }
}

void kill_xpursuit(Scene &scene) {
  if (scene.xpursuit.pid() > 0) {
    kill(scene.xpursuit.pid(), SIGKILL);
  }
}

Reaped scene_reaped(Scene &scene, pid_t pid) {
  if (pid <= 0) {
    return Reaped::other;
  }
  if (pid == scene.xpursuit.pid()) {
    scene.xpursuit.forget();
    scene.play = Play::ended;
    return Reaped::xpursuit;
  }
  if (pid == scene.server.pid()) {
    scene.server.forget();
    if (scene.connection != nullptr) {
      broke(*scene.connection, "the private X server (Xvfb) ended");
    }
    return Reaped::server;
  }
  return Reaped::other;
}

} // namespace desktop::private_scene
