// SPDX-License-Identifier: MIT
// GNOME Shell nested on a private Xvfb: folders, user, buses, the shell's start and the
// overview left, its Xwayland found, clients, settings, input and the end of everything.
#include "support/gnome_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/client_set.h"
#include "support/patience.h"

namespace xtest {

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string &path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The text as one word of sh.
std::string quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void end_pid(pid_t pid) {
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  bool ended = eventually([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, 5s, 10ms);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

} // namespace

GnomeSession::GnomeSession(GnomeOptions options) : options_(std::move(options)) {
  // dbus-run-session and the shell leave services behind (dconf, gvfs, at-spi): they come
  // back to the test process, which ends them by pid.
  become_subreaper();
  try {
    make_folders();
    write_scripts();
    // Room beside the shell's window for the parked pointer.
    if (options_.x11)
      outer_ = std::make_unique<Xvfb>(options_.width, options_.height);
    else
      outer_ = std::make_unique<Xvfb>(screen_width() + 64, screen_height() + 64);
    outer_connection_ = std::make_unique<Connection>(*outer_);
    start_shell();
    leave_overview();
  } catch (const std::exception &e) {
    // What went wrong first: the logs that follow are cut to their ends.
    std::string why = std::string("GNOME Shell: ") + e.what() + "\n" + logs();
    end_everything();
    std::error_code ignored;
    fs::remove_all(paths_.folder, ignored);
    throw std::runtime_error(why);
  }
}

GnomeSession::~GnomeSession() {
  end_everything();
  std::error_code ignored;
  fs::remove_all(paths_.folder, ignored);
}

void GnomeSession::make_folders() {
  paths_ = make_session_folders("gnome", {"Desktop"});
  bus_folder_ = paths_.folder + "/system-bus";
  log_ = paths_.folder + "/gnome-shell.log";
  fs::create_directories(bus_folder_);
  hand_to_user(bus_folder_, paths_.uid, paths_.gid, 0755);
  make_named_files(paths_.home + "/Desktop", options_.desktop_files, paths_.uid, paths_.gid);
}

void GnomeSession::write_scripts() {
  // A system bus that lets everyone do anything: the shell asks it for logind, accounts
  // and the like, and copes when they are not there.
  std::ofstream config(paths_.folder + "/system-bus.conf");
  config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type>\n"
         << "<listen>unix:path=" << bus_folder_ << "/socket</listen>\n"
         << "<auth>EXTERNAL</auth>\n"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy>\n"
            "</busconfig>\n";
  config.close();
  chmod((paths_.folder + "/system-bus.conf").c_str(), 0644);
  // Inside the session bus: the settings first (dconf keeps them), the bus's address for
  // the test's clients, then the shell.
  std::ofstream script(paths_.folder + "/session.sh");
  script << "#!/bin/sh\nset -e\n";
  // No banners: the shell's notice that it can't lock the screen (no display manager) would
  // lie over the desktop for its first seconds.
  std::vector<GnomeSetting> settings = {
      {"org.gnome.desktop.notifications", "show-banners", "false"}};
  settings.insert(settings.end(), options_.settings.begin(), options_.settings.end());
  for (const GnomeSetting &s : settings)
    script << "gsettings set " << quoted(s.schema) << " " << quoted(s.key) << " " << quoted(s.value)
           << "\n";
  script << "echo \"$DBUS_SESSION_BUS_ADDRESS\" > " << quoted(paths_.runtime + "/session-bus")
         << "\n"
         << (options_.x11 ? "exec gnome-shell --x11 --replace\n"
                          : "exec gnome-shell --nested --wayland\n");
  script.close();
  chmod((paths_.folder + "/session.sh").c_str(), 0755);
}

std::vector<std::string> GnomeSession::as_user(const std::vector<std::string> &argv) const {
  return xtest::as_user(paths_.uid, paths_.gid, paths_.as_other_user, argv);
}

std::map<std::string, std::optional<std::string>> GnomeSession::environment() const {
  auto maybe = [](const std::string &value) {
    return value.empty() ? std::nullopt : std::optional(value);
  };
  std::map<std::string, std::optional<std::string>> environment = session_environment(paths_);
  environment.insert_or_assign("XDG_DATA_DIRS", std::nullopt);
  environment["XDG_SESSION_TYPE"] = options_.x11 ? "x11" : "wayland";
  environment["XDG_CURRENT_DESKTOP"] = "GNOME";
  environment["WAYLAND_DISPLAY"] =
      options_.x11 ? std::nullopt : std::optional<std::string>("wayland-0");
  environment["DISPLAY"] = maybe(x_display_);
  environment["XAUTHORITY"] = maybe(xauthority_);
  environment["DBUS_SESSION_BUS_ADDRESS"] = maybe(session_bus_);
  environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + bus_folder_ + "/socket";
  environment.insert_or_assign("GSETTINGS_BACKEND", std::nullopt);
  environment["NO_AT_BRIDGE"] = "1";
  return environment;
}

ProcessOptions GnomeSession::client_options() const {
  ProcessOptions process;
  process.environment = environment();
  return process;
}

ProcessResult GnomeSession::run(const std::vector<std::string> &argv,
                                std::chrono::milliseconds timeout) {
  return xtest::run(as_user(argv), client_options(), timeout);
}

void GnomeSession::set(const std::string &schema, const std::string &key,
                       const std::string &value) {
  ProcessResult result = run({"gsettings", "set", schema, key, value});
  if (!result.exited || result.exit_status != 0)
    throw std::runtime_error("gsettings set " + schema + " " + key + ": " + describe(result));
}

void GnomeSession::xdotool(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions process;
  process.environment = {{"DISPLAY", outer_display()}, {"XAUTHORITY", std::nullopt}};
  ProcessResult result = xtest::run(argv, process);
  if (!result.exited || result.exit_status != 0)
    throw std::runtime_error("xdotool " + arguments[0] + ": " + describe(result));
}

std::string GnomeSession::install(const std::string &binary) const {
  return install_copy(paths_.programs, binary);
}

std::string GnomeSession::writable_file(const std::string &name) const {
  return user_file(paths_.home, name, paths_.uid, paths_.gid);
}

void GnomeSession::start_shell() {
  ChildSetup setup;
  std::map<std::string, std::optional<std::string>> environment = GnomeSession::environment();
  environment["DISPLAY"] = outer_display(); // the shell's own window is on the outer Xvfb
  environment["XDG_SESSION_TYPE"] = std::nullopt;
  environment["WAYLAND_DISPLAY"] = std::nullopt;
  environment["LIBGL_ALWAYS_SOFTWARE"] = "1";
  std::string modes;
  for (int i = 0; i < options_.monitors; ++i)
    modes +=
        (i > 0 ? "," : "") + std::to_string(options_.width) + "x" + std::to_string(options_.height);
  environment["MUTTER_DEBUG_DUMMY_MODE_SPECS"] = modes;
  environment["MUTTER_DEBUG_NUM_DUMMY_MONITORS"] = std::to_string(options_.monitors);
  std::string scales;
  for (int i = 0; i < options_.monitors; ++i)
    scales += (i > 0 ? "," : "") + std::to_string(options_.scale);
  environment["MUTTER_DEBUG_DUMMY_MONITOR_SCALES"] = scales;
  setup.environment = environment;
  int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  setup.stdout_fd = setup.stderr_fd = log;
  system_bus_pid_ =
      start_child(as_user({"dbus-daemon", "--config-file=" + paths_.folder + "/system-bus.conf",
                           "--nofork", "--nopidfile"}),
                  setup);
  if (!eventually([&] { return fs::exists(bus_folder_ + "/socket"); }, 10s))
    throw std::runtime_error("the system bus did not start");
  std::vector<std::string> shell =
      as_user({"dbus-run-session", "--", paths_.folder + "/session.sh"});
  std::vector<std::string> command = {
      "unshare",
      "-m",
      "sh",
      "-c",
      "if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi && exec \"$@\"",
      "sh"};
  command.insert(command.end(), shell.begin(), shell.end());
  shell_pid_ = start_child(command, setup);
  close(log);
  if (options_.x11) {
    x_display_ = outer_display(); // no cookie: the Xvfb takes any local client
  }
  // Up once Xwayland is (the shell starts it at once as a GNOME session does) and the shell
  // says it has started.
  const std::string display = "Using public X11 display :";
  bool started = eventually(
      [&] {
        if (waitpid(shell_pid_, nullptr, WNOHANG) != 0)
          throw std::runtime_error("the shell ended");
        std::string text = read_file(log_);
        size_t at = text.find(display);
        if (x_display_.empty() && at != std::string::npos) {
          size_t digits = at + display.size();
          size_t end = text.find_first_not_of("0123456789", digits);
          if (end != std::string::npos && end > digits)
            x_display_ = ":" + text.substr(digits, end - digits);
        }
        if (xauthority_.empty())
          for (const auto &entry : fs::directory_iterator(paths_.runtime))
            if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth."))
              xauthority_ = entry.path().string();
        session_bus_ = read_file(paths_.runtime + "/session-bus");
        while (!session_bus_.empty() && session_bus_.back() == '\n')
          session_bus_.pop_back();
        return !x_display_.empty() && (options_.x11 || !xauthority_.empty()) &&
               !session_bus_.empty() && text.find("GNOME Shell started") != std::string::npos;
      },
      60s, 50ms);
  if (!started)
    throw std::runtime_error("the shell did not start");
}

void GnomeSession::leave_overview() {
  // The shell starts in the overview; Escape on its window leaves it. Its OverviewActive
  // property says when it has (a key sent during the opening animation may be lost).
  auto overview_active = [&] {
    ProcessResult result =
        run({"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
             "/org/gnome/Shell", "--method", "org.freedesktop.DBus.Properties.Get",
             "org.gnome.Shell", "OverviewActive"});
    return !result.exited || result.exit_status != 0 ||
           result.out.find("false") == std::string::npos;
  };
  const std::string x = std::to_string(screen_width() / 2), y = std::to_string(screen_height() / 2);
  bool left = eventually(
      [&] {
        if (!overview_active())
          return true;
        xdotool({"mousemove", x, y, "key", "Escape"});
        std::this_thread::sleep_for(patience(1s));
        return !overview_active();
      },
      60s, 100ms);
  if (!left)
    throw std::runtime_error("the shell stays in the overview");
  park_pointer();
  std::this_thread::sleep_for(patience(1s));
}

void GnomeSession::park_pointer() {
  // The shell draws its cursor in its window where the pointer last was: at the bottom
  // right corner all of it but the tip lies outside.
  xdotool({"mousemove", std::to_string(screen_width() - 1), std::to_string(screen_height() - 1)});
}

Image GnomeSession::screen() const {
  return read_image(outer_connection_->get(), outer_connection_->root(), 0, 0, screen_width(),
                    screen_height());
}

std::string GnomeSession::logs() const {
  std::string text = read_file(log_);
  return text.size() > 3000 ? "..." + text.substr(text.size() - 3000) : text;
}

void GnomeSession::end_everything() {
  end_pid(shell_pid_);
  end_pid(system_bus_pid_);
  shell_pid_ = system_bus_pid_ = -1;
  // What the session's programs left: services the buses started. They are known as this
  // session's by the runtime folder in their environment.
  end_leftovers(
      [&](pid_t pid) { return environment_value(pid, "XDG_RUNTIME_DIR") == paths_.runtime; });
  outer_connection_.reset();
  outer_.reset();
}

} // namespace xtest
