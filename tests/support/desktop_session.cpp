// SPDX-License-Identifier: MIT
// Bringing a Debian desktop up on a private Xvfb, waiting for each part by a condition, and
// ending every process it started by its pid.
#include "support/desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/patience.h"

namespace xtest {

using namespace std::chrono_literals;

// Gives the lowercase name that error messages use for a window manager, and "?" for a value that
// matches no enumerator, such as one cast from an out-of-range integer.
const char *name_of(WindowManager window_manager) {
  switch (window_manager) {
  case WindowManager::none:
    return "none";
  case WindowManager::openbox:
    return "openbox";
  case WindowManager::fvwm:
    return "fvwm";
  case WindowManager::i3:
    return "i3";
  case WindowManager::xfwm4:
    return "xfwm4";
  case WindowManager::ctwm:
    return "ctwm";
  }
  return "?";
}

// Gives the same kind of name for a compositor, with "?" for a value outside the enumerators.
const char *name_of(Compositor compositor) {
  switch (compositor) {
  case Compositor::none:
    return "none";
  case Compositor::picom:
    return "picom";
  case Compositor::xcompmgr:
    return "xcompmgr";
  case Compositor::xfwm4:
    return "xfwm4";
  }
  return "?";
}

// Gives the wallpaper setter's name; set_wallpaper's error message starts with it.
const char *name_of(Wallpaper wallpaper) {
  switch (wallpaper) {
  case Wallpaper::none:
    return "none";
  case Wallpaper::feh:
    return "feh";
  case Wallpaper::hsetroot:
    return "hsetroot";
  }
  return "?";
}

// Gives the icon desktop's name, which start_icon_desktop's error message starts with.
const char *name_of(IconDesktop icon_desktop) {
  switch (icon_desktop) {
  case IconDesktop::none:
    return "none";
  case IconDesktop::pcmanfm:
    return "pcmanfm";
  case IconDesktop::xfdesktop:
    return "xfdesktop";
  }
  return "?";
}

namespace {

// Replaces the file at path with text. The stream is checked only after writing, so a file that
// can't be opened and a write that fails both throw.
void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

// An existing folder counts as made. Its mode is still set again, so a folder left from before
// ends up with the requested mode as well.
void make_folder(const std::string &path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + path);
  // mkdir's mode is masked by the umask: under umask 077, a requested 0755 would come out as 0700.
  // The result of this chmod is not checked.
  chmod(path.c_str(), mode); // past the umask
}

// Waits for a child to end within the timeout (scaled), sending SIGKILL past it; true if it
// had to.
bool reap_within(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls without blocking. ECHILD means the pid is no longer a child of this process, for
  // instance because it was already reaped, so it counts as ended too.
  const bool ended = eventually(
      [&] {
        pid_t got = waitpid(pid, nullptr, WNOHANG);
        return got == pid || (got < 0 && errno == ECHILD);
      },
      timeout, 5ms);
  if (ended)
    return false;
  // Past the timeout the child is killed and then waited for with blocking, so it is always reaped
  // before returning.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return true;
}

// Lists every property atom set on the window. When the window is gone, the count stays 0 and
// nothing matches.
bool has_property(Display *display, Window window, Atom property) {
  int count = 0;
  Atom *properties = XListProperties(display, window, &count);
  bool found = false;
  for (int i = 0; i < count; ++i)
    found = found || properties[i] == property;
  if (properties != nullptr)
    XFree(properties);
  return found;
}

// A window-valued property (one 32-bit WINDOW item), or None.
Window window_property(Display *display, Window window, const char *name) {
  // Format-32 property data is handed back by Xlib as an array of long, so the single item is read
  // as an unsigned long. A missing, differently typed or longer property yields None.
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char *data = nullptr;
  Window value = None;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, XA_WINDOW,
                         &type, &format, &items, &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && items == 1)
    value = static_cast<Window>(*reinterpret_cast<unsigned long *>(data));
  if (data != nullptr)
    XFree(data);
  return value;
}

// Errors on windows that vanish between a query and the next (a frame being replaced, a
// client ending) are expected while the session watches the tree.
int ignore_errors(Display *, XErrorEvent *) {
  // Returning 0 lets Xlib go on, dropping the error.
  return 0;
}

// Installs ignore_errors for as long as it lives. The destructor syncs first, so errors from
// requests made under it arrive while they are still ignored, and only then does it restore the
// previous handler, which would otherwise get those late errors.
struct QuietErrors {
  Display *display;
  int (*previous)(Display *, XErrorEvent *);
  explicit QuietErrors(Display *d) : display(d), previous(XSetErrorHandler(ignore_errors)) {}
  ~QuietErrors() {
    XSync(display, False);
    XSetErrorHandler(previous);
  }
};

// Gives the window's children in the stacking order XQueryTree reports, bottom first. When the
// window has vanished, the list is empty.
std::vector<Window> children_of(Display *display, Window window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<Window> result;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
    result.assign(children, children + count);
    if (children != nullptr)
      XFree(children);
  }
  return result;
}

// Returns None when the window has vanished. The root's own parent is None as well, which ends the
// upward walks below.
Window parent_of(Display *display, Window window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
    return None;
  if (children != nullptr)
    XFree(children);
  return parent;
}

// IsViewable needs the window and every ancestor to be mapped. A destroyed window fails
// XGetWindowAttributes and so counts as not viewable.
bool viewable(Display *display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

// A 32-bit CARDINAL property of one item, or `fallback`.
unsigned long cardinal_property(Display *display, Window window, const char *name,
                                unsigned long fallback) {
  // Reads one item only. A missing property, or one of another type or format, leaves `fallback`.
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char *data = nullptr;
  unsigned long value = fallback;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && items == 1)
    value = *reinterpret_cast<unsigned long *>(data);
  if (data != nullptr)
    XFree(data);
  return value;
}

// A viewable window of type _NET_WM_WINDOW_TYPE_DESKTOP below `top` whose _NET_WM_PID is
// `pid`: the host's own window has that type too.
Window find_desktop_type_window(Display *display, Window top, pid_t pid) {
  // Searches depth first and returns the first match. Each child is tested before its own subtree,
  // and up to 8 window-type atoms are read per window.
  Atom type_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  Atom desktop = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  for (Window child : children_of(display, top)) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    bool is_desktop = false;
    if (XGetWindowProperty(display, child, type_atom, 0, 8, False, XA_ATOM, &type, &format, &items,
                           &after, &data) == Success &&
        type == XA_ATOM && format == 32)
      for (unsigned long i = 0; i < items; ++i)
        is_desktop = is_desktop || reinterpret_cast<unsigned long *>(data)[i] == desktop;
    if (data != nullptr)
      XFree(data);
    // Matching on the pid as well as the type separates the launched program's window from any
    // other desktop-type window in the tree.
    if (is_desktop && viewable(display, child) &&
        cardinal_property(display, child, "_NET_WM_PID", 0) == static_cast<unsigned long>(pid))
      return child;
    // The search goes into every child's subtree, whether that child matched or not.
    if (Window found = find_desktop_type_window(display, child, pid))
      return found;
  }
  return None;
}

} // namespace

// Searches depth first and compares res_class exactly. With only_viewable, a matching window that
// is unmapped is skipped, but the search still goes on below it.
Window find_window_with_class(Display *display, Window top, const std::string &res_class,
                              bool only_viewable) {
  for (Window child : children_of(display, top)) {
    XClassHint hint = {nullptr, nullptr};
    bool match = false;
    if (XGetClassHint(display, child, &hint) != 0) {
      match = hint.res_class != nullptr && res_class == hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (match && (!only_viewable || viewable(display, child)))
      return child;
    if (Window found = find_window_with_class(display, child, res_class, only_viewable))
      return found;
  }
  return None;
}

// Translates the window's origin into root coordinates. Width and height exclude the border. A
// window that has vanished gives a default-constructed Rect.
Rect root_rect(Display *display, Window window) {
  XWindowAttributes attributes;
  Window child = 0;
  Rect rect;
  if (XGetWindowAttributes(display, window, &attributes) == 0)
    return rect;
  XTranslateCoordinates(display, window, attributes.root, 0, 0, &rect.x, &rect.y, &child);
  rect.width = attributes.width;
  rect.height = attributes.height;
  return rect;
}

namespace {

// Builds the list in pre-order: each window comes before its subtree. A window that vanishes
// between the tree query and its attribute query is left out.
void add_window_tree(Display *display, Window top, std::vector<WindowState> &tree) {
  for (Window child : children_of(display, top)) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, child, &attributes) == 0)
      continue;
    WindowState state;
    state.window = child;
    state.parent = top;
    state.viewable = attributes.map_state == IsViewable;
    state.override_redirect = attributes.override_redirect != 0;
    state.rect = root_rect(display, child);
    XClassHint hint = {nullptr, nullptr};
    if (XGetClassHint(display, child, &hint) != 0) {
      state.res_class = hint.res_class != nullptr ? hint.res_class : "";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    char *name = nullptr;
    if (XFetchName(display, child, &name) != 0 && name != nullptr) {
      state.name = name;
      XFree(name);
    }
    tree.push_back(state);
    add_window_tree(display, child, tree);
  }
}

} // namespace

// Keeps X errors quiet for the whole walk, since windows may disappear partway through.
std::vector<WindowState> window_tree(Display *display, Window top) {
  QuietErrors quiet(display);
  std::vector<WindowState> tree;
  add_window_tree(display, top, tree);
  return tree;
}

// The steps below run in order because each one needs the ones before it. The folders give the
// logs and the wallpaper file. The bus comes before the icon desktops, whose settings service it
// starts. The window manager comes before the compositor, since xfwm4's compositor is started
// together with it. The client comes last, so the settled screen shows everything.
DesktopSession::DesktopSession(DesktopOptions options)
    : options_(options), server_(XvfbOptions{options.width, options.height, 24, {}}) {
  // Daemons (the bus, what it activates) leave their starter behind; as subreaper the test
  // gets them back, can end them by pid and reaps them.
  become_subreaper();
  try {
    connection_ = std::make_unique<Connection>(server_.display_name());
    make_folders();
    start_bus();
    set_wallpaper();
    start_window_manager();
    start_compositor();
    start_icon_desktop();
    start_client();
  } catch (...) {
    // A constructor that throws runs no destructor, so everything started so far is ended here and
    // the error is rethrown.
    end_everything();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

DesktopSession::~DesktopSession() {
  end_everything();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void DesktopSession::make_folders() {
  // mkdtemp fills in the XXXXXX of the string's own buffer, so folder_ gets the final name.
  std::string pattern = std::filesystem::temp_directory_path() / "xpursuit-desktop.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a temp folder");
  folder_ = pattern;
  home_ = folder_ + "/home";
  // The log folder has to be set before any launch. It is created by the loop that follows.
  clients_.set_log_folder(folder_ + "/logs");
  // "/home" comes before "/home/Desktop" in this list, because make_folder creates only one level
  // at a time.
  for (const char *name : {"/home", "/config", "/data", "/cache", "/logs", "/home/Desktop"})
    make_folder(folder_ + name, 0755);
  make_folder(folder_ + "/runtime", 0700);
  // Each desktop file holds its own name and a newline.
  for (const std::string &name : options_.desktop_files)
    write_file(desktop_folder() + "/" + name, name + "\n");
  // Seed 0 gives the session's wallpaper. Other seeds give distinguishable variants written by the
  // same code.
  wallpaper_file_ = write_wallpaper("wallpaper.ppm", 0);
}

std::string DesktopSession::write_wallpaper(const std::string &name, int seed) const {
  // Every channel stays within 30 to 189: the scene's colours have theirs at 0 or 255, so no
  // pixel of the wallpaper is one of them. Red follows x and green y, so a shifted or
  // scaled copy shows.
  const int width = options_.width, height = options_.height;
  // A binary PPM: the header text, then three bytes per pixel, row by row.
  std::string data = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  data.reserve(data.size() + static_cast<size_t>(width * height * 3));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Red runs from 40 to 189. For a width of 640 and x=320, seed 0 gives 40+75=115, and seed 1
      // gives 40+(75+70)%150=185. Green runs from 30 to 149 and blue from 90 to 179.
      data.push_back(static_cast<char>(40 + (x * 150 / width + seed * 70) % 150));
      data.push_back(static_cast<char>(30 + (y * 120 / height + seed * 40) % 120));
      data.push_back(static_cast<char>(90 + ((x + y) * 90 / (width + height) + seed * 50) % 90));
    }
  std::string path = folder_ + "/" + name;
  write_file(path, data);
  return path;
}

// Reads the session's wallpaper file back and turns each pixel into a pixel value of the default
// visual, so it can be compared with a grab of the screen. With no wallpaper it returns an empty
// Image.
Image DesktopSession::wallpaper_pixels() const {
  Image image;
  if (options_.wallpaper == Wallpaper::none)
    return image;
  std::ifstream in(wallpaper_file_, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  in >> magic >> width >> height >> maximum;
  // In PPM, exactly one whitespace byte separates the maximum value from the pixel data.
  in.get(); // the one blank after the header
  Visual *visual = DefaultVisual(display(), DefaultScreen(display()));
  // Where each channel's 8 bits go in a pixel value.
  auto place = [](unsigned long mask, unsigned char value) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    return (static_cast<unsigned long>(value) * mask / 255) << shift;
  };
  image.width = width;
  image.height = height;
  image.pixels.reserve(static_cast<size_t>(width * height));
  // Reads are not checked one by one. A short or unreadable file leaves the stream failed, and the
  // check after the loop throws.
  for (int i = 0; i < width * height; ++i) {
    unsigned char rgb[3];
    in.read(reinterpret_cast<char *>(rgb), 3);
    image.pixels.push_back(place(visual->red_mask, rgb[0]) | place(visual->green_mask, rgb[1]) |
                           place(visual->blue_mask, rgb[2]));
  }
  if (magic != "P6" || maximum != 255 || !in)
    throw std::runtime_error("cannot read back " + wallpaper_file_);
  return image;
}

Rect DesktopSession::client_surroundings() const {
  // A frame width of 0 means no client frame was found; that Rect is returned as it is.
  if (client_frame_.width == 0)
    return client_frame_;
  // Widens the frame by 48 pixels on every side. A frame at 100,100 of size 200x150 gives 52,52 of
  // size 296x246.
  const int shadow = 48;
  return {client_frame_.x - shadow, client_frame_.y - shadow, client_frame_.width + 2 * shadow,
          client_frame_.height + 2 * shadow};
}

std::map<std::string, std::optional<std::string>> DesktopSession::environment() const {
  // Entries set to nullopt take a variable out of the clients' environment, so the desktop the
  // tests run from doesn't leak into the session.
  std::map<std::string, std::optional<std::string>> environment = {
      {"DISPLAY", display_name()},
      {"HOME", home_},
      {"XDG_CONFIG_HOME", folder_ + "/config"},
      {"XDG_DATA_HOME", folder_ + "/data"},
      {"XDG_CACHE_HOME", folder_ + "/cache"},
      {"XDG_RUNTIME_DIR", folder_ + "/runtime"},
      {"NO_AT_BRIDGE", "1"}, // no accessibility bus for the GTK programs
      {"XSCREENSAVER_WINDOW", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"XDG_SESSION_TYPE", std::nullopt},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
      {"DESKTOP_SESSION", std::nullopt},
      {"SESSION_MANAGER", std::nullopt},
      {"XAUTHORITY", std::nullopt},
      {"DBUS_SESSION_BUS_PID", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
  };
  // The bus address exists only once start_bus has run. Programs run before that, dbus-launch
  // among them, get it unset.
  if (!bus_address_.empty())
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  return environment;
}

ProcessOptions DesktopSession::process_options() const {
  ProcessOptions options;
  options.environment = environment();
  return options;
}

// Entries in extra_environment override the session's, and a nullopt there unsets a variable.
pid_t DesktopSession::launch(const std::string &name, const std::vector<std::string> &argv,
                             std::map<std::string, std::optional<std::string>> extra_environment) {
  std::map<std::string, std::optional<std::string>> environment = this->environment();
  for (auto &[key, value] : extra_environment)
    environment[key] = value;
  return clients_.launch(name, argv, environment);
}

void DesktopSession::end(pid_t pid) {
  // Waits a scaled 3 s after SIGTERM before SIGKILL.
  clients_.end(pid, 3s);
}

bool DesktopSession::running(pid_t pid) {
  return clients_.running(pid);
}

// Runs a one-off command with the session's environment and waits up to the timeout for its
// result.
ProcessResult DesktopSession::run(const std::vector<std::string> &argv,
                                  std::chrono::milliseconds timeout) {
  return xtest::run(argv, process_options(), timeout);
}

std::string DesktopSession::logs() const {
  return clients_.logs();
}

// Called from both the destructor and the failed constructor, so it has to cope with a session
// that was only partly started. The bus pid is reset and the watchers cleared, so running it twice
// ends nothing twice.
void DesktopSession::end_everything() {
  // Launched programs go first, the last started first, while the bus they may use is still up.
  clients_.end_all();
  if (bus_pid_ > 0) {
    kill(bus_pid_, SIGTERM);
    reap_within(bus_pid_, 3s);
    bus_pid_ = -1;
  }
  // The watcher has nothing to save and takes seconds to act on SIGTERM.
  for (pid_t watcher : bus_watchers_) {
    kill(watcher, SIGKILL);
    waitpid(watcher, nullptr, 0);
  }
  bus_watchers_.clear();
  // What the session's programs left: dbus-launch's watcher of the X connection, services
  // the bus started (they leave once the bus is gone) and zombies of either.
  const pid_t server = server_.pid();
  // Every child of the test process except Xvfb is treated as the session's.
  end_leftovers([&](pid_t pid) { return pid != server; });
  // The X connection is dropped last, because the waits above still use the display.
  connection_.reset();
}

void DesktopSession::start_bus() {
  // --exit-with-x11 leaves a watcher that ends the bus when the server goes, so even an
  // aborted test (its Xvfb dies with it) leaves no bus behind.
  ProcessResult result = run({"dbus-launch", "--sh-syntax", "--exit-with-x11"}, 10s);
  if (!result.exited || result.exit_status != 0)
    throw std::runtime_error("dbus-launch failed: " + describe(result));
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // DBUS_SESSION_BUS_ADDRESS='unix:...'; and DBUS_SESSION_BUS_PID=123;
    auto value_of = [&](const std::string &key) -> std::optional<std::string> {
      // Turns a line like DBUS_SESSION_BUS_PID=123; into 123. Trailing semicolons and quotes are
      // dropped in any order, then one leading quote, so 'x'; becomes x.
      if (!line.starts_with(key + "="))
        return std::nullopt;
      std::string value = line.substr(key.size() + 1);
      while (!value.empty() && (value.back() == ';' || value.back() == '\''))
        value.pop_back();
      if (!value.empty() && value.front() == '\'')
        value.erase(0, 1);
      return value;
    };
    if (auto address = value_of("DBUS_SESSION_BUS_ADDRESS"))
      bus_address_ = *address;
    if (auto pid = value_of("DBUS_SESSION_BUS_PID"))
      bus_pid_ = static_cast<pid_t>(std::stol(*pid));
  }
  if (bus_address_.empty() || bus_pid_ <= 0)
    throw std::runtime_error("dbus-launch printed no bus: " + result.out);
  // dbus-launch has left its watcher behind, which has come back to this process.
  for (auto [pid, state] : children_of_process(getpid()))
    if (pid != server_.pid() && pid != bus_pid_ && state != 'Z')
      bus_watchers_.push_back(pid);
}

// Runs the setter to its end, then waits until the root carries _XROOTPMAP_ID, the property the
// setter publishes for the background it drew.
void DesktopSession::set_wallpaper() {
  std::vector<std::string> command;
  switch (options_.wallpaper) {
  case Wallpaper::none:
    return;
  case Wallpaper::feh:
    command = {"feh", "--no-fehbg", "--bg-fill", wallpaper_file_};
    break;
  case Wallpaper::hsetroot:
    command = {"hsetroot", "-fill", wallpaper_file_};
    break;
  }
  ProcessResult result = run(command, 10s);
  if (!result.exited || result.exit_status != 0)
    throw std::runtime_error(std::string(name_of(options_.wallpaper)) +
                             " failed: " + describe(result));
  Atom published = XInternAtom(display(), "_XROOTPMAP_ID", False);
  if (!eventually([&] { return has_property(display(), root(), published); }, 20s))
    throw std::runtime_error("no _XROOTPMAP_ID after " + command[0]);
}

void DesktopSession::start_window_manager() {
  const std::string config = folder_ + "/config";
  switch (options_.window_manager) {
  case WindowManager::none:
    return;
  case WindowManager::openbox:
    // The system's rc.xml (XDG_CONFIG_DIRS); no session manager to talk to.
    window_manager_pid_ = launch("openbox", {"openbox", "--sm-disable"});
    break;
  case WindowManager::fvwm:
    // A desktop of a single page.
    write_file(config + "/fvwm.config", "DesktopSize 1x1\n");
    window_manager_pid_ = launch("fvwm", {"fvwm", "-f", config + "/fvwm.config"});
    break;
  case WindowManager::i3:
    // The client floats at its own geometry instead of being tiled over the screen; no bar.
    write_file(config + "/i3.config", "# i3 config file (v4)\n"
                                      "font fixed\n"
                                      "for_window [class=\"XLogo\"] floating enable\n");
    window_manager_pid_ = launch("i3", {"i3", "-c", config + "/i3.config"});
    break;
  case WindowManager::xfwm4:
    window_manager_pid_ = launch(
        "xfwm4", {"xfwm4", "--sm-client-disable",
                  options_.compositor == Compositor::xfwm4 ? "--compositor=on" : "--compositor=off",
                  "--vblank=off"});
    break;
  case WindowManager::ctwm: {
    // One virtual screen covering the root: managed windows live in it, and it carries
    // WM_VIRTUALROOT, not "__SWM_VROOT".
    const std::string size = std::to_string(options_.width) + "x" + std::to_string(options_.height);
    write_file(config + "/ctwmrc",
               "VirtualScreens { \"" + size + "+0+0\" }\nNoIconManagers\nNoGrabServer\n");
    window_manager_pid_ = launch("ctwm", {"ctwm", "-f", config + "/ctwmrc", "-W"});
    break;
  }
  }
  // Every case except none reaches this point and waits until the window manager can be seen
  // running.
  wait_for_window_manager();
}

// Returns None when no client owns the selection.
Window DesktopSession::selection_owner(const char *selection) const {
  return XGetSelectionOwner(display(), XInternAtom(display(), selection, False));
}

// Three things must hold: a new owner of WM_S0 other than `previous`, some client redirecting the
// root's substructure (all_event_masks is the union of every client's masks), and a
// _NET_SUPPORTING_WM_CHECK window that names itself. Until all three hold, the manager is still
// starting.
void DesktopSession::wait_for_window_manager(Window previous) const {
  bool ready = eventually(
      [&] {
        QuietErrors quiet(display());
        Window owner = selection_owner("WM_S0");
        if (owner == None || owner == previous)
          return false;
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display(), root(), &attributes) == 0 ||
            (attributes.all_event_masks & SubstructureRedirectMask) == 0)
          return false;
        Window check = window_property(display(), root(), "_NET_SUPPORTING_WM_CHECK");
        return check != None &&
               window_property(display(), check, "_NET_SUPPORTING_WM_CHECK") == check;
      },
      15s, 10ms);
  if (!ready)
    throw std::runtime_error(std::string("window manager ") + name_of(options_.window_manager) +
                             " did not come up:\n" + logs());
}

void DesktopSession::start_compositor() {
  switch (options_.compositor) {
  case Compositor::none:
    return;
  case Compositor::picom:
    // An empty configuration: no shadows or fading from the system's picom.conf.
    write_file(folder_ + "/config/picom.conf", "");
    // Empty configuration file, xrender backend.
    launch("picom", {"picom", "--backend", "xrender", "--config", folder_ + "/config/picom.conf"});
    break;
  case Compositor::xcompmgr:
    launch("xcompmgr", {"xcompmgr"});
    break;
  case Compositor::xfwm4:
    // xfwm4 takes its --compositor flag when it starts, so this compositor exists only alongside
    // that window manager.
    if (options_.window_manager != WindowManager::xfwm4)
      throw std::runtime_error("xfwm4's compositor needs xfwm4");
    break; // started with the window manager
  }
  // Every case except none waits here until the screen's compositor selection has an owner.
  wait_for_compositor();
}

void DesktopSession::wait_for_compositor() const {
  if (!eventually([&] { return selection_owner("_NET_WM_CM_S0") != None; }, 15s))
    throw std::runtime_error(std::string("compositor ") + name_of(options_.compositor) +
                             " did not take _NET_WM_CM_S0:\n" + logs());
}

// The opener written here is shared by both icon desktops, and is written before the case check,
// so it exists even when the icon desktop is none.
void DesktopSession::write_icon_desktop_settings() {
  const std::string config = folder_ + "/config", data = folder_ + "/data";
  // Text files open with a copy into the session's folder: a trace of the open that needs
  // no window and no application of the machine.
  make_folder(data + "/applications", 0755);
  // %f is given the opened file's path, so opening a text file copies it to opened_copy().
  write_file(data + "/applications/xpursuit-test-open.desktop",
             "[Desktop Entry]\nType=Application\nName=Copy for the test\nNoDisplay=true\n"
             "MimeType=text/plain;\nExec=cp %f " +
                 opened_copy() + "\n");
  // This file lives in XDG_CONFIG_HOME, which is where the session's environment points.
  write_file(config + "/mimeapps.list",
             "[Default Applications]\ntext/plain=xpursuit-test-open.desktop\n");
  // Both show the session's wallpaper file at its size, pixel for pixel, and only the
  // icons of the files in ~/Desktop. Labels in colours of none of the scene's.
  switch (options_.icon_desktop) {
  case IconDesktop::none:
    return;
  case IconDesktop::pcmanfm:
    make_folder(config + "/pcmanfm", 0755);
    make_folder(config + "/pcmanfm/default", 0755);
    write_file(config + "/pcmanfm/default/desktop-items-0.conf",
               "[*]\nwallpaper_mode=stretch\nwallpaper_common=1\nwallpaper=" + wallpaper_file_ +
                   "\ndesktop_bg=#506070\ndesktop_fg=#e0e0d0\ndesktop_shadow=#303030\n"
                   "show_wm_menu=0\nshow_documents=0\nshow_trash=0\nshow_mounts=0\n");
    break;
  case IconDesktop::xfdesktop: {
    // Xvfb's one RandR output is called "screen". xfconfd, which serves these to
    // xfdesktop, is started by the session's bus.
    const std::string xml = config + "/xfce4/xfconf/xfce-perchannel-xml";
    // Creates every level of the nested path and throws when it can't.
    std::filesystem::create_directories(xml);
    write_file(xml + "/xfce4-desktop.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<channel name=\"xfce4-desktop\" version=\"1.0\">\n"
               " <property name=\"backdrop\" type=\"empty\">\n"
               "  <property name=\"screen0\" type=\"empty\">\n"
               "   <property name=\"monitorscreen\" type=\"empty\">\n"
               "    <property name=\"workspace0\" type=\"empty\">\n"
               "     <property name=\"color-style\" type=\"int\" value=\"0\"/>\n"
               "     <property name=\"image-style\" type=\"int\" value=\"1\"/>\n"
               "     <property name=\"last-image\" type=\"string\" value=\"" +
                   wallpaper_file_ +
                   "\"/>\n"
                   "    </property>\n"
                   "   </property>\n"
                   "  </property>\n"
                   " </property>\n"
                   " <property name=\"desktop-icons\" type=\"empty\">\n"
                   "  <property name=\"file-icons\" type=\"empty\">\n"
                   "   <property name=\"show-filesystem\" type=\"bool\" value=\"false\"/>\n"
                   "   <property name=\"show-home\" type=\"bool\" value=\"false\"/>\n"
                   "   <property name=\"show-trash\" type=\"bool\" value=\"false\"/>\n"
                   "   <property name=\"show-removable\" type=\"bool\" value=\"false\"/>\n"
                   "  </property>\n"
                   " </property>\n"
                   "</channel>\n");
    break;
  }
  }
}

// The settings are written before the launch, so the program finds them when it starts. The wait
// then finds the program's own desktop-type window by its pid.
void DesktopSession::start_icon_desktop() {
  switch (options_.icon_desktop) {
  case IconDesktop::none:
    return;
  case IconDesktop::pcmanfm:
    write_icon_desktop_settings();
    icon_pid_ = launch("pcmanfm", {"pcmanfm", "--desktop"});
    break;
  case IconDesktop::xfdesktop:
    write_icon_desktop_settings();
    icon_pid_ = launch("xfdesktop", {"xfdesktop", "--disable-wm-check"});
    break;
  }
  if (!eventually(
          [&] {
            QuietErrors quiet(display());
            // Assigned on every try, so icon_window_ keeps the window found on the attempt that
            // succeeded.
            icon_window_ = find_desktop_type_window(display(), root(), icon_pid_);
            return icon_window_ != None;
          },
          15s, 20ms))
    throw std::runtime_error(std::string(name_of(options_.icon_desktop)) +
                             " showed no desktop window:\n" + logs());
}

void DesktopSession::end_icon_desktop() {
  // Does nothing when no icon desktop is running, including after an earlier call.
  if (icon_pid_ <= 0)
    return;
  end(icon_pid_);
  icon_pid_ = -1;
  const Window gone = icon_window_;
  icon_window_ = None;
  // A destroyed window also counts as not viewable, so either way of vanishing ends the wait.
  if (!eventually(
          [&] {
            QuietErrors quiet(display());
            return !viewable(display(), gone);
          },
          20s))
    throw std::runtime_error("the icon desktop's window outlived it");
}

void DesktopSession::start_client() {
  if (options_.client) {
    const Rect &g = client_geometry;
    // For a client_geometry of 200x150 at 100,50, the argument is "200x150+100+50".
    launch("xlogo", {"xlogo", "-geometry",
                     std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
                         std::to_string(g.x) + "+" + std::to_string(g.y)});
    const bool managed = options_.window_manager != WindowManager::none;
    auto last_request = std::chrono::steady_clock::now();
    bool mapped = eventually(
        [&] {
          QuietErrors quiet(display());
          // Unmapped windows are searched as well, so that a map request can be sent again for one
          // the manager dropped.
          client_window_ = find_window_with_class(display(), root(), "XLogo", false);
          if (client_window_ == None)
            return false;
          // A window manager puts it in a frame of its own before it shows it.
          bool framed = !managed || parent_of(display(), client_window_) != root();
          if (framed && viewable(display(), client_window_))
            return true;
          // A window manager busy starting up may drop the first map request (openbox on a
          // loaded machine does): ask again, as the client would on a second try.
          if (std::chrono::steady_clock::now() - last_request > patience(1s)) {
            XMapWindow(display(), client_window_);
            last_request = std::chrono::steady_clock::now();
          }
          return false;
        },
        15s, 10ms);
    if (!mapped)
      throw std::runtime_error(
          "xlogo was not mapped (window " + std::to_string(client_window_) + ", parent " +
          std::to_string(client_window_ != None ? parent_of(display(), client_window_) : 0) +
          "):\n" + logs());
  }
  // Runs even without a client, so the desktop's own drawing has finished before a test begins.
  settled_screen(); // the frame is drawn and the window manager has placed it
  if (!options_.client)
    return;
  // The rect of xlogo's own window, in root coordinates.
  client_ = root_rect(display(), client_window_);
  // The frame: the outermost ancestor that is still smaller than the screen (a virtual
  // screen covering the root is not part of it).
  client_frame_ = client_;
  // Walks up from the parent until it reaches the root or an ancestor covering the whole screen.
  // With no window manager the parent is the root, so the frame equals the client's rect.
  for (Window window = parent_of(display(), client_window_); window != None && window != root();
       window = parent_of(display(), window)) {
    Rect rect = root_rect(display(), window);
    if (rect.width >= options_.width && rect.height >= options_.height)
      break;
    client_frame_ = rect;
  }
}

// The same test start_client waits for: viewable, and reparented away from the root whenever a
// window manager runs.
bool DesktopSession::client_framed() const {
  QuietErrors quiet(display());
  return client_window_ != None && viewable(display(), client_window_) &&
         (options_.window_manager == WindowManager::none ||
          parent_of(display(), client_window_) != root());
}

// Returns None when no client window was found.
Window DesktopSession::client_parent() const {
  QuietErrors quiet(display());
  return client_window_ != None ? parent_of(display(), client_window_) : None;
}

Image DesktopSession::screen() const {
  return read_image(display(), root());
}

// Takes a new grab every 40 ms and needs three equal comparisons in a row, so four identical
// grabs; any change resets the count. Grabs A B B B B return the last B after four pauses. The
// whole wait is limited to a scaled 15 s.
Image DesktopSession::settled_screen() const {
  Image last = screen();
  int same = 0;
  auto deadline = std::chrono::steady_clock::now() + patience(15s);
  while (same < 3) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("the screen never settled:\n" + logs());
    pause_for(40ms);
    Image next = screen();
    same = next.pixels == last.pixels ? same + 1 : 0;
    last = std::move(next);
  }
  return last;
}

} // namespace xtest
