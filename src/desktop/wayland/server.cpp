// SPDX-License-Identifier: MIT
// The private X server: its directory and cookie, Xvfb's start with its screen in a file, the
// root's background, what is drawn there, and Xvfb's end.
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "desktop/wayland/host.h"
#include "host_settings.h"

namespace {

constexpr const char *directory_prefix = "xpursuit-desktop.";
constexpr const char *cookie_name = "MIT-MAGIC-COOKIE-1";
// Xvfb is up within a second on any machine this runs on; a loaded one gets ten.
constexpr int server_start_patience_ms = 10000;
constexpr auto server_stop_patience = std::chrono::seconds(5);

// Xlib's handlers know no user data: the one host of this process, for them.
Host *the_host = nullptr;

int io_error(Display *) {
  abandon(*the_host, "the private X server (Xvfb) went away");
}

int protocol_error(Display *display, XErrorEvent *event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  abandon(*the_host, std::string("X error on the private server: ") + text);
}

// ---- The authority file ---------------------------------------------------------

void put_counted(std::string &out, const std::string &field) {
  out.push_back(char(field.size() >> 8));
  out.push_back(char(field.size() & 0xff));
  out += field;
}

// An entry of an Xauthority file: family, address, display number, name, data.
void put_entry(std::string &out, unsigned family, const std::string &address,
               const std::string &number, const std::vector<unsigned char> &cookie) {
  out.push_back(char(family >> 8));
  out.push_back(char(family & 0xff));
  put_counted(out, address);
  put_counted(out, number);
  put_counted(out, cookie_name);
  put_counted(out, std::string(cookie.begin(), cookie.end()));
}

// Writes the file whole under another name and renames it: a client never reads half of it.
bool write_private_file(const std::string &path, const std::string &contents) {
  std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  bool written = write(fd, contents.data(), contents.size()) == ssize_t(contents.size());
  return close(fd) == 0 && written && rename(temporary.c_str(), path.c_str()) == 0;
}

// Xvfb takes every cookie of the file, whatever address and number it is filed under; the
// display number is not known before Xvfb picks it, so the first file holds the cookie under
// the wildcard family alone. Clients look a cookie up by their display's number: once Xvfb
// has told it, the file is written again with it (Xvfb, run with -noreset, never reads the
// file again).
std::string authority(const std::vector<unsigned char> &cookie, const std::string &number) {
  constexpr unsigned family_local = 256, family_wild = 65535;
  std::string out;
  if (!number.empty()) {
    put_entry(out, family_local, machine_name(), number, cookie);
  }
  put_entry(out, family_wild, "", number, cookie);
  return out;
}

bool make_directory_and_cookie(PrivateServer &server) {
  std::string pattern = private_directory_parent() + "/" + directory_prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) { // 0700
    fprintf(stderr, "xpursuit-desktop: cannot make a private directory %s: %s\n", pattern.c_str(),
            strerror(errno));
    return false;
  }
  server.directory = pattern;
  server.auth_file = server.directory + "/auth";
  server.cookie.resize(16);
  if (getrandom(server.cookie.data(), server.cookie.size(), 0) != ssize_t(server.cookie.size()) ||
      !write_private_file(server.auth_file, authority(server.cookie, ""))) {
    fprintf(stderr, "xpursuit-desktop: cannot write the cookie in %s: %s\n",
            server.directory.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// ---- Xvfb -------------------------------------------------------------------------

std::string find_in_path(const std::string &program) {
  const char *path = getenv("PATH");
  std::string folders = path != nullptr && path[0] != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    end = end == std::string::npos ? folders.size() : end;
    std::string candidate = folders.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

// The display number Xvfb writes on its -displayfd once it accepts clients; "" when it ended
// or took too long.
std::string read_display_number(int fd) {
  std::string number;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(server_start_patience_ms);
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, int(left.count())) <= 0) {
      return std::string();
    }
    char buffer[32];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return std::string();
    }
    number.append(buffer, size_t(got));
  }
  number.pop_back();
  return number;
}

bool start_xvfb(PrivateServer &server, int width, int height) {
  std::string xvfb = find_in_path("Xvfb");
  if (xvfb.empty()) {
    fprintf(stderr, "xpursuit-desktop: cannot find Xvfb (Debian: the xvfb package)\n");
    return false;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    perror("xpursuit-desktop: pipe");
    return false;
  }
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // Its own process group keeps the terminal's Ctrl-C away: Xvfb must outlive xpursuit,
  // which clears its window on the way out. -noreset keeps the root's background when the
  // last client leaves; -nolisten tcp and the cookie keep every other client out.
  Spawn what = {{xvfb, "-displayfd", std::to_string(pipe_fds[1]), "-nolisten", "tcp", "-auth",
                 server.auth_file, "-fbdir", server.directory, "-noreset", "-screen", "0", screen},
                {},
                pipe_fds[1],
                true};
  // Xvfb's messages go to a log in the private directory: it names every display it found
  // taken on its way to a free one, which is no news; its log is shown when it fails.
  std::string log = server.directory + "/Xvfb.log";
  int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int own_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (log_fd >= 0 && own_stderr >= 0) {
    dup2(log_fd, STDERR_FILENO);
  }
  server.pid = spawn(what);
  if (log_fd >= 0 && own_stderr >= 0) {
    dup2(own_stderr, STDERR_FILENO);
  }
  for (int fd : {log_fd, own_stderr, pipe_fds[1]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  std::string number = server.pid > 0 ? read_display_number(pipe_fds[0]) : std::string();
  close(pipe_fds[0]);
  if (number.empty()) {
    std::ifstream said(log);
    std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    fprintf(stderr, "xpursuit-desktop: Xvfb did not start (%s)%s%s\n", xvfb.c_str(),
            text.empty() ? "" : ":\n", text.c_str());
    return false;
  }
  server.display_name = ":" + number;
  if (!write_private_file(server.auth_file, authority(server.cookie, number))) {
    fprintf(stderr, "xpursuit-desktop: cannot write %s: %s\n", server.auth_file.c_str(),
            strerror(errno));
    return false;
  }
  return true;
}

// ---- The host's connection ----------------------------------------------------------

bool connect_to_server(Host &host, PrivateServer &server) {
  XSetAuthorization(const_cast<char *>(cookie_name), int(strlen(cookie_name)),
                    reinterpret_cast<char *>(server.cookie.data()), int(server.cookie.size()));
  server.display = XOpenDisplay(server.display_name.c_str());
  if (server.display == nullptr) {
    fprintf(stderr, "xpursuit-desktop: cannot connect to the private X server %s\n",
            server.display_name.c_str());
    return false;
  }
  fcntl(ConnectionNumber(server.display), F_SETFD, FD_CLOEXEC);
  the_host = &host;
  // Only this host's own requests go to this server: any error is a broken server.
  XSetIOErrorHandler(io_error);
  XSetErrorHandler(protocol_error);
  return true;
}

// The wallpaper filled to each output's part of the screen (as a wallpaper program fills
// each output), else the build's colour: xpursuit's erase boxes clear to the root's
// background, so the picture comes back wherever a sprite was.
void paint_background(const Host &host, Display *display, int width, int height,
                      const std::vector<Area> &outputs) {
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  Pixmap picture = None;
  if (!host.wallpaper.file.empty()) {
    RgbPicture whole{width, height, std::vector<uint32_t>(size_t(width) * size_t(height), 0)};
    for (const Area &area : outputs) {
      RgbPicture part = fill_picture(host.wallpaper, area.width, area.height);
      if (part.pixels.empty()) {
        continue; // said why; that output shows black
      }
      for (int y = std::max(0, -area.y); y < area.height && area.y + y < height; ++y) {
        for (int x = std::max(0, -area.x); x < area.width && area.x + x < width; ++x) {
          whole.pixels[size_t(area.y + y) * size_t(width) + size_t(area.x + x)] =
              part.pixels[size_t(y) * size_t(area.width) + size_t(x)];
        }
      }
    }
    picture = picture_pixmap(display, screen, whole);
  }
  if (picture != None) {
    XSetWindowBackgroundPixmap(display, root, picture);
    XFreePixmap(display, picture); // the root keeps it
  } else {
    XColor colour = {};
    Colormap colormap = DefaultColormap(display, screen);
    bool known = XParseColor(display, colormap, XPURSUIT_DESKTOP_BACKGROUND, &colour) != 0 &&
                 XAllocColor(display, colormap, &colour) != 0;
    XSetWindowBackground(display, root, known ? colour.pixel : WhitePixel(display, screen));
  }
  XClearWindow(display, root);
}

bool watch_drawing(PrivateServer &server) {
  int error_base = 0, major = 0, minor = 0;
  if (!XDamageQueryExtension(server.display, &server.damage_event_base, &error_base) ||
      !XFixesQueryExtension(server.display, &major, &error_base) ||
      !XFixesQueryVersion(server.display, &major, &minor) || major < 2) {
    fprintf(stderr, "xpursuit-desktop: the private X server lacks Damage or XFixes 2\n");
    return false;
  }
  // One event when the damage stops being empty; the parts are fetched at the next commit,
  // so a frame of many sprites costs one event and one round trip.
  server.damage =
      XDamageCreate(server.display, DefaultRootWindow(server.display), XDamageReportNonEmpty);
  server.parts = XFixesCreateRegion(server.display, nullptr, 0);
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
bool open_framebuffer(Framebuffer &f, const std::string &directory, int width, int height) {
  std::string path = directory + "/Xvfb_screen0";
  f.fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  unsigned char header[100] = {};
  struct stat file = {};
  if (f.fd < 0 || pread(f.fd, header, sizeof header, 0) != ssize_t(sizeof header) ||
      fstat(f.fd, &file) != 0) {
    fprintf(stderr, "xpursuit-desktop: cannot read Xvfb's screen in %s: %s\n", path.c_str(),
            strerror(errno));
    return false;
  }
  auto field = [&](int index) { return big_endian(header + 4 * index); };
  f.width = int(field(4));
  f.height = int(field(5));
  f.stride = int(field(12));
  f.offset = size_t(field(0)) + size_t(field(19)) * 12;
  f.size = size_t(file.st_size);
  // wl_shm's XRGB8888: 32-bit little-endian words, red in bits 16 to 23.
  bool xrgb = field(3) == 24 && field(11) == 32 && field(7) == 0 && field(14) == 0xff0000 &&
              field(15) == 0xff00 && field(16) == 0xff;
  if (!xrgb || f.width != width || f.height != height ||
      f.offset + size_t(f.stride) * size_t(f.height) > f.size) {
    fprintf(stderr, "xpursuit-desktop: Xvfb's screen in %s is not %dx%d in 32-bit XRGB\n",
            path.c_str(), width, height);
    return false;
  }
  // One row more: a buffer that starts right of the first column ends past the last pixel
  // by less than a row, and the compositor wants every buffer within its pool. Xvfb keeps
  // its own mapping of the first part.
  f.size += size_t(f.stride);
  void *map = MAP_FAILED;
  if (ftruncate(f.fd, off_t(f.size)) == 0) {
    map = mmap(nullptr, f.size, PROT_READ, MAP_SHARED, f.fd, 0);
  }
  if (map == MAP_FAILED) {
    fprintf(stderr, "xpursuit-desktop: cannot map Xvfb's screen in %s: %s\n", path.c_str(),
            strerror(errno));
    return false;
  }
  f.pixels = static_cast<const unsigned char *>(map) + f.offset;
  return true;
}

} // namespace

// ---- Private directories ------------------------------------------------------------

namespace {

// Whether a folder holds nothing another user could have put there or can change: this
// user's, not a link, closed to the others. `why` says what is wrong otherwise.
bool closed_to_others(const std::string &path, std::string &why) {
  struct stat folder = {};
  if (lstat(path.c_str(), &folder) != 0) {
    why = "cannot read " + path + ": " + strerror(errno);
  } else if (S_ISLNK(folder.st_mode)) {
    why = path + " is a symbolic link";
  } else if (!S_ISDIR(folder.st_mode)) {
    why = path + " is not a directory";
  } else if (folder.st_uid != geteuid()) {
    why = path + " belongs to user " + std::to_string(folder.st_uid) + ", not to this one (" +
          std::to_string(geteuid()) + ")";
  } else if ((folder.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(folder.st_mode & 07777));
    why = path + " is open to other users (mode " + mode + ")";
  } else {
    return true;
  }
  return false;
}

// mkdtemp's names: the prefix, then six letters and digits.
bool made_by_mkdtemp(const std::string &name) {
  size_t prefix = strlen(directory_prefix);
  return name.size() == prefix + 6 && name.compare(0, prefix, directory_prefix) == 0 &&
         std::all_of(name.begin() + ptrdiff_t(prefix), name.end(),
                     [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Whether a running host other than this one lists `directory` in its lock, in the folder
// where every lock of this user's hosts lies. A lock written on another machine (a shared
// folder) can't be checked from here: its directories count as in use.
bool listed_by_another_host(const std::string &parent, const std::string &directory) {
  DIR *folder = opendir(parent.c_str());
  if (folder == nullptr) {
    return true; // nothing can be proved
  }
  bool listed = false;
  const std::string here = machine_name();
  while (dirent *entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (listed || !name.starts_with("xpursuit-desktop-") || !name.ends_with(".lock")) {
      continue;
    }
    int fd = openat(dirfd(folder), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat file = {};
    if (fd < 0 || fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != geteuid()) {
      if (fd >= 0) {
        close(fd);
      }
      continue;
    }
    // The lock's lines: the pid, the machine, the private directories.
    std::string text(4096, '\0');
    ssize_t got = pread(fd, text.data(), text.size(), 0);
    close(fd);
    text.resize(got > 0 ? size_t(got) : 0);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      size_t end = std::min(text.find('\n', start), text.size());
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    if (lines.size() < 3 || std::find(lines.begin() + 2, lines.end(), directory) == lines.end()) {
      continue;
    }
    pid_t pid = pid_t(strtol(lines[0].c_str(), nullptr, 10));
    listed = lines[1] != here || (pid > 0 && pid != getpid() && is_host_process(pid));
  }
  closedir(folder);
  return listed;
}

} // namespace

std::string private_directory_parent(std::string &why) {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return runtime;
  }
  // The temporary folder is everyone's: a predictable name there may have been made by
  // another user first, and a file in it planted. The host keeps to a folder of its user's
  // own there, as tmux does, or refuses.
  const char *temporary = getenv("TMPDIR");
  std::string base = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
  struct stat shared = {};
  if (stat(base.c_str(), &shared) != 0) {
    why = "cannot read " + base + ": " + strerror(errno);
    return "";
  }
  if ((shared.st_mode & S_IWOTH) != 0 && (shared.st_mode & S_ISVTX) == 0) {
    // Without the sticky bit any user may rename a folder of this user's there.
    why = base + " is writable by every user and not sticky";
    return "";
  }
  std::string own = base + "/xpursuit-desktop-" + std::to_string(geteuid());
  if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make " + own + ": " + strerror(errno);
    return "";
  }
  if (!closed_to_others(own, why)) {
    why += " (XDG_RUNTIME_DIR is not set, and the host keeps its lock and private directories "
           "there)";
    return "";
  }
  return own;
}

std::string private_directory_parent() {
  std::string why;
  return private_directory_parent(why);
}

bool is_private_directory(const std::string &path) {
  std::string parent = private_directory_parent(), why;
  return !parent.empty() && path.size() > parent.size() + 1 &&
         path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/' &&
         made_by_mkdtemp(path.substr(parent.size() + 1)) && closed_to_others(path, why);
}

void remove_private_directory(const std::string &directory) {
  if (directory.empty() || !is_private_directory(directory) ||
      listed_by_another_host(private_directory_parent(), directory)) {
    return;
  }
  // It holds files only: the cookie (and its replacement being written), the screen and
  // Xvfb's log. Opened without following a link, and checked to be the folder just proved.
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened = {}, named = {};
  if (fd < 0 || fstat(fd, &opened) != 0 || lstat(directory.c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    if (fd >= 0) {
      close(fd);
    }
    return;
  }
  if (DIR *folder = fdopendir(fd)) {
    while (dirent *entry = readdir(folder)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        unlinkat(dirfd(folder), entry->d_name, 0);
      }
    }
    closedir(folder); // closes fd
  } else {
    close(fd);
  }
  rmdir(directory.c_str());
}

bool start_private_server(Host &host, Scene &scene, const std::vector<Area> &outputs) {
  PrivateServer &server = scene.server;
  int width = scene.area.width, height = scene.area.height;
  if (!make_directory_and_cookie(server)) {
    return false;
  }
  describe_in_lock(host); // a host killed from now on leaves a directory the next one clears
  if (!start_xvfb(server, width, height) || !connect_to_server(host, server) ||
      !open_framebuffer(scene.framebuffer, server.directory, width, height) ||
      !watch_drawing(server)) {
    return false;
  }
  paint_background(host, server.display, width, height, outputs);
  XSync(server.display, False);
  return true;
}

void read_server_events(PrivateServer &server) {
  while (XPending(server.display) > 0) {
    XEvent event;
    XNextEvent(server.display, &event);
    if (event.type == server.damage_event_base + XDamageNotify) {
      server.damaged = true;
    }
  }
}

std::vector<XRectangle> take_damaged_parts(PrivateServer &server) {
  server.damaged = false;
  XDamageSubtract(server.display, server.damage, None, server.parts);
  int count = 0;
  XRectangle *rectangles = XFixesFetchRegion(server.display, server.parts, &count);
  // A region comes in bands of rows: a sprite's box beside another is cut into a rectangle
  // per band. Rectangles of the same columns that touch are joined again, so that the
  // compositor gets about one rectangle per sprite.
  std::vector<XRectangle> parts;
  for (int i = 0; i < count; ++i) {
    const XRectangle &r = rectangles[i];
    bool joined = false;
    for (XRectangle &part : parts) {
      if (part.x == r.x && part.width == r.width && part.y + part.height == r.y) {
        part.height = static_cast<unsigned short>(part.height + r.height);
        joined = true;
        break;
      }
    }
    if (!joined) {
      parts.push_back(r);
    }
  }
  if (rectangles != nullptr) {
    XFree(rectangles);
  }
  return parts;
}

void stop_private_server(PrivateServer &server) {
  if (server.display != nullptr && !server.lost) {
    XCloseDisplay(server.display);
  }
  server.display = nullptr;
  if (server.pid <= 0) {
    return;
  }
  kill(server.pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + server_stop_patience;
  while (waitpid(server.pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(server.pid, SIGKILL);
      waitpid(server.pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.pid = 0;
}
