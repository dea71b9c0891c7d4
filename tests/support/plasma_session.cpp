// SPDX-License-Identifier: MIT
// KDE Plasma for one test: folders, user, settings, kwin, the activity manager and
// plasmashell started and waited for, the scripting interface, pictures, clicks, the end.
#include "support/plasma_session.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/patience.h"
#include "support/wayland_session.h"

namespace xtest {

namespace fs = std::filesystem;

namespace {

const char kwin_binary[] = "/usr/bin/kwin_wayland";
const char activity_manager[] = "/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd";
// kwin is given this name with --socket, and it is the WAYLAND_DISPLAY that clients get.
// start_kwin waits for a socket of this name in the runtime folder.
const char socket_name[] = "wayland-plasma";

// A file that is missing or unreadable gives an empty string, which start_kwin takes to mean that
// the session script has not written it yet.
std::string read_file(const std::string &path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string trimmed(std::string text) {
  // Strips only trailing newlines and spaces, such as the newline that echo puts after the bus
  // address and the pid.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The text as one word of sh.
std::string sh_quoted(const std::string &text) {
  std::string out = "'";
  // Each single quote closes the quoted word, adds an escaped quote and opens the word again, so
  // it's becomes 'it'\''s'.
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The text as a GVariant string literal, so that gdbus never reads it as anything else.
std::string gvariant_quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    // Only quotes and backslashes are escaped: a'b\c becomes 'a\'b\\c'.
    if (c == '\'' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "'";
}

// The text as a JavaScript string literal.
std::string js_quoted(const std::string &text) {
  std::string out = "\"";
  // Quotes and backslashes get a backslash, and a raw newline becomes the two characters \n, so
  // the literal stays on one line.
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string> &parts, const std::string &separator) {
  std::string text;
  // The separator goes only between parts, and an empty list gives an empty string.
  for (const std::string &part : parts)
    text += (text.empty() ? "" : separator) + part;
  return text;
}

void append_utf8(std::string &out, unsigned long code) {
  // Encodes in 1 to 4 bytes depending on the range. For example, 0xe9 takes the two-byte branch:
  // 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xc0 | (code >> 6));
    out += char(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += char(0xe0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3f));
    out += char(0x80 | (code & 0x3f));
  } else {
    out += char(0xf0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3f));
    out += char(0x80 | ((code >> 6) & 0x3f));
    out += char(0x80 | (code & 0x3f));
  }
}

} // namespace

// Takes the first quoted string in gdbus output, such as the inner string of ('text',), and undoes
// its escapes. It reads up to the next quote of the same kind that opened it, and it throws when
// there is no quote or no closing one.
std::string gvariant_string(const std::string &text) {
  size_t at = text.find_first_of("'\"");
  if (at == std::string::npos)
    throw std::runtime_error("no string in " + text);
  const char quote = text[at];
  std::string out;
  for (++at; at < text.size() && text[at] != quote; ++at) {
    if (text[at] != '\\') {
      out += text[at];
      continue;
    }
    // A backslash at the very end leaves at equal to the size, which the check after the loop
    // turns into an error.
    if (++at >= text.size())
      break;
    // GVariant's escapes: C's one-letter ones, u and U with 4 and 8 hex digits, and a
    // backslash before anything else, which stands for itself.
    static const std::string letters = "a\ab\bf\fn\nr\rt\tv\v";
    const char c = text[at];
    // letters holds pairs, each escape letter at an even index followed by the character it stands
    // for. The even-index test keeps a match on the second character of a pair from counting. For
    // example, n is found at index 6 and gives letters[7], a newline.
    const size_t letter = letters.find(c);
    if (c == 'u' || c == 'U') {
      const size_t digits = c == 'u' ? 4 : 8;
      append_utf8(out, std::stoul(text.substr(at + 1, digits), nullptr, 16));
      at += digits;
    } else if (letter != std::string::npos && letter % 2 == 0) {
      out += letters[letter + 1];
    } else {
      out += c;
    }
  }
  if (at >= text.size())
    throw std::runtime_error("an unended string in " + text);
  return out;
}

PlasmaSession::PlasmaSession(PlasmaOptions options) : options_(std::move(options)) {
  // dbus-run-session ends its bus with kwin; the services the bus started (kded5, the
  // KIO workers) come back to the test process, which ends them by pid.
  become_subreaper();
  // On a failed start, the logs are gathered first, because they live in the session folder that
  // is removed just after. Everything already started is then ended, so the test sees one error
  // that carries the output.
  try {
    make_folders();
    write_config();
    start_kwin();
    start_activity_manager();
    if (options_.plasmashell)
      start_plasmashell();
  } catch (const std::exception &e) {
    std::string log = logs();
    end_everything();
    std::error_code ignored;
    fs::remove_all(paths_.folder, ignored);
    throw std::runtime_error(std::string("Plasma: ") + e.what() + "\n" + log);
  }
}

PlasmaSession::~PlasmaSession() {
  end_everything();
  std::error_code ignored;
  fs::remove_all(paths_.folder, ignored);
}

void PlasmaSession::make_folders() {
  // The client logs go into the session folder, so the folder's removal in the destructor or on a
  // failed start takes the logs with it.
  paths_ = make_session_folders("plasma", {"Desktop"});
  clients_.set_log_folder(paths_.folder);
  make_named_files(desktop_folder(), options_.desktop_files, paths_.uid, paths_.gid);
}

void PlasmaSession::write_config() {
  // Each file is handed to the session's user with mode 0644, so programs that run as that user
  // can read it.
  auto write = [&](const std::string &name, const std::string &text) {
    std::string path = paths_.home + "/.config/" + name;
    std::ofstream(path) << text;
    hand_to_user(path, paths_.uid, paths_.gid, 0644);
  };
  // No lock screen in the middle of a long case, no splash over the desktop at the start.
  write("kscreenlockerrc", "[Daemon]\nAutolock=false\nLockOnResume=false\n");
  write("ksplashrc", "[KSplash]\nEngine=none\nTheme=None\n");
}

void PlasmaSession::write_session_script() {
  std::ofstream script(paths_.folder + "/session.sh");
  std::vector<std::string> kwin = {install_copy(paths_.programs, kwin_binary),
                                   "--socket",
                                   socket_name,
                                   "--width",
                                   std::to_string(options_.width),
                                   "--height",
                                   std::to_string(options_.height),
                                   "--output-count",
                                   std::to_string(options_.outputs),
                                   "--scale",
                                   std::to_string(options_.scale)};
  // The display option goes right after the binary. A nested session draws into the outer Xvfb,
  // and any other session runs kwin with --virtual.
  if (options_.nested)
    kwin.insert(kwin.begin() + 1, {"--x11-display", outer_display()});
  else
    kwin.insert(kwin.begin() + 1, "--virtual");
  std::string command;
  // Each word is quoted for sh, so sizes, paths and the display name reach kwin unchanged.
  for (const std::string &word : kwin)
    command += " " + sh_quoted(word);
  // The bus's services (kded5, KIO's workers) are Qt programs of the session and find it
  // through the bus daemon's environment; kwin is the compositor, not a client of one.
  script << "#!/bin/sh\n"
         << "echo \"$DBUS_SESSION_BUS_ADDRESS\" > " << sh_quoted(paths_.runtime + "/session-bus")
         << "\n"
         << "echo $$ > " << sh_quoted(paths_.runtime + "/kwin-pid") << "\n"
         << "exec env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM" << command << "\n";
  // The script is closed, and so flushed, before chmod and before start_kwin launches it.
  script.close();
  chmod((paths_.folder + "/session.sh").c_str(), 0755);
}

std::vector<std::string> PlasmaSession::as_user(const std::vector<std::string> &argv) const {
  return xtest::as_user(paths_.uid, paths_.gid, paths_.as_other_user, argv);
}

std::map<std::string, std::optional<std::string>> PlasmaSession::environment() const {
  // The test's own data folders come before the system ones, so they are searched first.
  std::vector<std::string> data_dirs = options_.data_dirs;
  data_dirs.insert(data_dirs.end(), {"/usr/local/share", "/usr/share"});
  const std::string imports = joined(options_.qml_imports, ":");
  std::map<std::string, std::optional<std::string>> environment = session_environment(paths_);
  environment["XDG_DATA_DIRS"] = joined(data_dirs, ":");
  environment["XDG_SESSION_TYPE"] = "wayland";
  environment["XDG_CURRENT_DESKTOP"] = "KDE";
  environment["KDE_FULL_SESSION"] = "true";
  environment["KDE_SESSION_VERSION"] = "5";
  environment["QT_QPA_PLATFORM"] = "wayland";
  // QML2_IMPORT_PATH is left as nullopt when no imports were given. Likewise, the bus address
  // stays nullopt until start_kwin has read it from the session script.
  environment["QML2_IMPORT_PATH"] = imports.empty() ? std::nullopt : std::optional(imports);
  environment["WAYLAND_DISPLAY"] = display_.empty() ? socket_name : display_;
  environment["DBUS_SESSION_BUS_ADDRESS"] =
      session_bus_.empty() ? std::nullopt : std::optional(session_bus_);
  environment["LIBGL_ALWAYS_SOFTWARE"] = "1";
  environment["NO_AT_BRIDGE"] = "1";
  return environment;
}

ProcessOptions PlasmaSession::client_options() const {
  ProcessOptions process;
  process.environment = environment();
  return process;
}

pid_t PlasmaSession::launch(const std::string &name, const std::vector<std::string> &argv) {
  return clients_.launch(name, as_user(argv), environment());
}

bool PlasmaSession::running(pid_t pid) {
  return clients_.running(pid);
}

std::optional<int> PlasmaSession::wait_for_end(pid_t pid, std::chrono::milliseconds timeout) {
  return clients_.wait_for_end(pid, timeout);
}

int PlasmaSession::end(pid_t pid) {
  return clients_.end(pid);
}

ProcessResult PlasmaSession::run(const std::vector<std::string> &argv,
                                 std::chrono::milliseconds timeout) {
  return xtest::run(as_user(argv), client_options(), timeout);
}

std::string PlasmaSession::install(const std::string &binary) const {
  return install_copy(paths_.programs, binary);
}

std::string PlasmaSession::writable_file(const std::string &name) const {
  return user_file(paths_.home, name, paths_.uid, paths_.gid);
}

bool PlasmaSession::bus_name_owned(const std::string &name) {
  ProcessResult result = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", gvariant_quoted(name)});
  // NameHasOwner's reply is printed as (true,) or (false,), so a successful gdbus run that
  // contains "true" means that the name has an owner.
  return result.exited && result.exit_status == 0 && result.out.find("true") != std::string::npos;
}

void PlasmaSession::start_kwin() {
  // The outer Xvfb must exist before the script is written, because the script passes its display
  // to kwin.
  if (options_.nested) {
    outer_ = std::make_unique<Xvfb>(screen_width(), screen_height());
    outer_connection_ = std::make_unique<Connection>(*outer_);
  }
  write_session_script();
  std::map<std::string, std::optional<std::string>> environment = PlasmaSession::environment();
  environment["DISPLAY"] = options_.nested ? std::optional(outer_display()) : std::nullopt;
  session_pid_ = clients_.launch(
      "kwin", as_user({"dbus-run-session", "--", paths_.folder + "/session.sh"}), environment);
  const std::string socket = paths_.runtime + "/" + socket_name;
  // Every look rereads the two files that the script writes and checks for the socket. If
  // dbus-run-session has ended, the look throws out of the wait instead of letting it run for 30
  // s.
  bool started = eventually(
      [&] {
        if (!running(session_pid_))
          throw std::runtime_error("kwin ended");
        session_bus_ = trimmed(read_file(paths_.runtime + "/session-bus"));
        std::string pid = trimmed(read_file(paths_.runtime + "/kwin-pid"));
        kwin_pid_ = pid.empty() ? -1 : std::stoi(pid);
        return !session_bus_.empty() && kwin_pid_ > 0 && fs::exists(socket);
      },
      30s, 20ms);
  if (!started)
    throw std::runtime_error("kwin did not start");
  display_ = socket_name;
  if (options_.nested)
    place_nested_outputs();
}

void PlasmaSession::place_nested_outputs() {
  // kwin opens a window per output on the outer Xvfb, all at 0,0 (no window manager there
  // places them): they are laid side by side as the outputs are, in the order kwin made
  // them. kwin reads its pointer's place relative to each window.
  Display *display = outer_connection_->get();
  std::vector<Window> windows;
  bool opened = eventually(
      [&] {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        windows.clear();
        // Counts the viewable top-level windows on the outer root. The wait goes on until there is
        // one per output.
        if (XQueryTree(display, outer_connection_->root(), &root, &parent, &children, &count)) {
          for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable)
              windows.push_back(children[i]);
          }
          XFree(children);
        }
        return int(windows.size()) >= options_.outputs;
      },
      30s, 20ms);
  if (!opened)
    throw std::runtime_error("kwin opened " + std::to_string(windows.size()) +
                             " windows on the outer Xvfb");
  // Sorting by window id is what this code uses as the order in which kwin made the windows.
  std::sort(windows.begin(), windows.end());
  for (size_t i = 0; i < windows.size(); ++i)
    XMoveWindow(display, windows[i], int(i) * options_.width * options_.scale, 0);
  XSync(display, False);
}

void PlasmaSession::start_activity_manager() {
  // plasmashell aborts its start when the activity manager is not on the bus.
  activity_manager_pid_ = launch("kactivitymanagerd", {activity_manager});
  // The wait ends early if the activity manager dies, and the running check after it turns that
  // case into the same failure as a timeout.
  if (!eventually(
          [&] {
            return !running(activity_manager_pid_) || bus_name_owned("org.kde.ActivityManager");
          },
          30s, 50ms) ||
      !running(activity_manager_pid_))
    throw std::runtime_error("kactivitymanagerd did not start");
}

void PlasmaSession::start_plasmashell() {
  std::map<std::string, std::optional<std::string>> environment = PlasmaSession::environment();
  // The test's own variables override the session ones, for plasmashell only.
  for (const auto &[name, value] : options_.environment)
    environment[name] = value;
  plasmashell_pid_ =
      clients_.launch("plasmashell", as_user({"plasmashell", "--no-respawn"}), environment);
  // Up once it has a desktop on every output and its wallpaper has faded in: two looks a
  // second apart agree, and every output shows more than one colour.
  auto desktops_on_screens = [&] {
    try {
      return evaluate("print(desktops().filter(function (d) { return d.screen >= 0; })"
                      ".length)") == std::to_string(options_.outputs);
    } catch (const std::exception &) {
      return false;
    }
  };
  bool up = eventually(
      [&] {
        if (!running(plasmashell_pid_))
          throw std::runtime_error("plasmashell ended");
        return bus_name_owned("org.kde.plasmashell") && desktops_on_screens();
      },
      60s, 200ms);
  if (!up)
    throw std::runtime_error("plasmashell has no desktop on every output");
  std::optional<Image> before;
  bool settled = eventually(
      [&] {
        Image now = screen();
        // The first look always fails because there is nothing yet to compare with, so "settled"
        // needs at least two equal screens taken a second apart.
        bool same = before && before->pixels == now.pixels;
        before = std::move(now);
        if (!same)
          return false;
        for (int output = 0; output < options_.outputs; ++output) {
          Image part = screen(output);
          // An output whose pixels all equal its first pixel shows a single colour, so its
          // wallpaper is taken as not yet shown.
          if (part.count(part.pixels.front()) == int(part.pixels.size()))
            return false;
        }
        return true;
      },
      60s, 1s);
  if (!settled)
    throw std::runtime_error("plasmashell's desktop did not settle on the screen");
}

void PlasmaSession::kill_plasmashell(int signal) {
  // Sends the signal and returns without waiting. restart_plasmashell refuses to start a second
  // plasmashell while this one still runs.
  if (plasmashell_pid_ > 0)
    kill(plasmashell_pid_, signal);
}

void PlasmaSession::restart_plasmashell() {
  if (plasmashell_pid_ > 0 && running(plasmashell_pid_))
    throw std::runtime_error("plasmashell still runs");
  start_plasmashell();
}

std::string PlasmaSession::evaluate(const std::string &script) {
  ProcessResult result = run({"gdbus", "call", "--session", "--dest", "org.kde.plasmashell",
                              "--object-path", "/PlasmaShell", "--method",
                              "org.kde.PlasmaShell.evaluateScript", gvariant_quoted(script)});
  // The script goes in as a GVariant string literal. Whatever the script prints comes back as the
  // reply's string, unescaped and trimmed.
  if (!result.exited || result.exit_status != 0)
    throw std::runtime_error("evaluateScript failed: " + describe(result));
  return trimmed(gvariant_string(result.out));
}

void PlasmaSession::use_wallpaper(const std::string &plugin,
                                  const std::vector<std::pair<std::string, std::string>> &config) {
  // For every desktop, the script sets the plugin, points the config group at Wallpaper, then the
  // plugin, then General, writes each key, and reloads. For example, a plugin of org.kde.color
  // with Color set to red writes Color in that group.
  std::string script = "desktops().forEach(function (d) {\n"
                       "  d.wallpaperPlugin = " +
                       js_quoted(plugin) +
                       ";\n"
                       "  d.currentConfigGroup = [\"Wallpaper\", " +
                       js_quoted(plugin) + ", \"General\"];\n";
  for (const auto &[key, value] : config)
    script += "  d.writeConfig(" + js_quoted(key) + ", " + js_quoted(value) + ");\n";
  script += "  d.reloadConfig();\n});\n";
  evaluate(script);
}

std::vector<std::string> PlasmaSession::wallpapers() {
  // One slot per output; an output that no desktop reports on stays an empty string.
  std::vector<std::string> plugins(size_t(options_.outputs));
  std::string text =
      evaluate("desktops().forEach(function (d) { if (d.screen >= 0) print(d.screen + ' ' + "
               "d.wallpaperPlugin + '\\n'); });");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may have no newline. With npos as the length, substr takes the rest of the
    // text.
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    size_t space = line.find(' ');
    if (space == std::string::npos)
      continue;
    // stoi throws if a line does not begin with a number.
    int screen = std::stoi(line.substr(0, space));
    if (screen >= 0 && screen < options_.outputs)
      plugins[size_t(screen)] = line.substr(space + 1);
  }
  return plugins;
}

Image PlasmaSession::screen(int output) const {
  // A negative output means the whole screen. Otherwise an output is a column of width times scale
  // pixels, so with width 1280 and scale 1, output 1 starts at x = 1280.
  const int width = output < 0 ? screen_width() : options_.width * options_.scale;
  const int left = output < 0 ? 0 : output * width;
  Image picture;
  if (options_.nested) {
    picture = read_image(outer_connection_->get(), outer_connection_->root(), left, 0, width,
                         screen_height());
  } else {
    // spectacle asks kwin for the whole workspace at the outputs' own resolution.
    static int count = 0;
    // The counter gives each shot its own file name across all sessions in the process.
    std::string path = paths_.home + "/shot-" + std::to_string(count++) + ".ppm";
    ProcessResult result =
        xtest::run(as_user({"spectacle", "-b", "-n", "-o", path}), client_options(), 30s);
    if (!result.exited || result.exit_status != 0 || !fs::exists(path))
      throw std::runtime_error("spectacle failed: " + describe(result));
    Screenshot shot = read_ppm(path);
    fs::remove(path);
    // The picture must cover the asked column, or the copy below would read outside it.
    if (shot.width < left + width || shot.height < screen_height())
      throw std::runtime_error("spectacle's picture is " + std::to_string(shot.width) + "x" +
                               std::to_string(shot.height));
    picture.x = left;
    picture.width = width;
    picture.height = screen_height();
    picture.pixels.reserve(size_t(width) * size_t(picture.height));
    for (int y = 0; y < picture.height; ++y)
      for (int x = left; x < left + width; ++x)
        picture.pixels.push_back(shot.at(x, y));
  }
  // The origin is set to 0,0 so that at() takes coordinates within the returned picture rather
  // than screen coordinates.
  picture.x = picture.y = 0;
  return picture;
}

bool PlasmaSession::click(int x, int y, int button, int count) {
  // Clicks are sent only in a nested session, where xdotool can move the outer display's pointer,
  // which kwin reads.
  if (!options_.nested)
    return false;
  ProcessOptions process;
  process.environment = {{"DISPLAY", outer_display()}, {"XAUTHORITY", std::nullopt}};
  ProcessResult result =
      xtest::run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "--repeat",
                  std::to_string(count), "--delay", "80", std::to_string(button)},
                 process);
  return result.exited && result.exit_status == 0;
}

std::string PlasmaSession::logs() const {
  return clients_.logs();
}

void PlasmaSession::end_everything() {
  // plasmashell and the activity manager first, while kwin and the bus they talk to are
  // there; then kwin, whose end ends dbus-run-session and its bus.
  if (plasmashell_pid_ > 0)
    clients_.end(plasmashell_pid_);
  if (activity_manager_pid_ > 0)
    clients_.end(activity_manager_pid_);
  // The pid was read from a file, so it is signalled only while its environment still names this
  // session's runtime folder.
  if (kwin_pid_ > 0 && environment_value(kwin_pid_, "XDG_RUNTIME_DIR") == paths_.runtime)
    kill(kwin_pid_, SIGTERM);
  clients_.end_all();
  // What the session's programs left: services the bus started, a wallpaper's children,
  // known as this session's by the runtime folder in their environment.
  end_leftovers(
      [&](pid_t pid) { return environment_value(pid, "XDG_RUNTIME_DIR") == paths_.runtime; });
  // The ids are reset so that a second call, such as from the destructor, ends nothing twice.
  plasmashell_pid_ = activity_manager_pid_ = kwin_pid_ = session_pid_ = -1;
  // The connection to the outer server is closed before that server is ended.
  outer_connection_.reset();
  outer_.reset();
}

} // namespace xtest
