// SPDX-License-Identifier: MIT
// The headless compositors of the Wayland tests: folders, user, configuration, start, logs,
// screenshots, and the end of everything by pid.
#include "support/wayland_session.h"

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/patience.h"
#include "support/program.h"

namespace xtest {

namespace fs = std::filesystem;

const char *name_of(WaylandCompositor compositor) {
  switch (compositor) {
  case WaylandCompositor::sway:
    return "sway";
  case WaylandCompositor::phoc:
    return "phoc";
  case WaylandCompositor::weston:
    return "weston";
  }
  return "?";
}

namespace {

void own(const std::string &path, uid_t uid, gid_t gid, mode_t mode) {
  if (chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("cannot hand " + path + " to the session's user");
}

std::string tail_of(const std::string &path, size_t bytes = 2000) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

// The value of NAME in a process's environment, "" when it has none or is gone.
std::string environment_value(pid_t pid, const std::string &name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  while (std::getline(file, entry, '\0'))
    if (entry.compare(0, name.size() + 1, name + "=") == 0)
      return entry.substr(name.size() + 1);
  return "";
}

} // namespace

WaylandSession::WaylandSession(WaylandOptions options) : options_(options) {
  // dbus-run-session ends its bus with the compositor; the services the bus started come
  // back to the test process, which ends them by pid.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  try {
    make_folders();
    write_config();
    start_compositor();
  } catch (...) {
    end_everything();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    throw;
  }
}

WaylandSession::~WaylandSession() {
  end_everything();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void WaylandSession::make_folders() {
  char pattern[] = "/tmp/xpursuit-wayland-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  as_other_user_ = geteuid() == 0;
  const passwd *user = as_other_user_ ? getpwnam("nobody") : getpwuid(geteuid());
  if (user == nullptr)
    throw std::runtime_error("no user to run the compositor as");
  uid_ = user->pw_uid;
  gid_ = user->pw_gid;
  // The user passes through the folder to its own parts, and reads none of the rest.
  chmod(folder_.c_str(), 0711);
  home_ = folder_ + "/home";
  runtime_ = folder_ + "/runtime";
  programs_ = folder_ + "/programs";
  for (const std::string &path : {home_, home_ + "/.config", home_ + "/.local",
                                  home_ + "/.local/share", home_ + "/.cache", runtime_})
    fs::create_directories(path);
  fs::create_directories(programs_);
  for (const std::string &path :
       {home_, home_ + "/.config", home_ + "/.local", home_ + "/.local/share", home_ + "/.cache"})
    own(path, uid_, gid_, 0755);
  own(runtime_, uid_, gid_, 0700);
  chmod(programs_.c_str(), 0755);
}

void WaylandSession::write_config() {
  const std::string mode = std::to_string(options_.width) + "x" + std::to_string(options_.height);
  std::string path;
  std::ofstream config;
  switch (options_.compositor) {
  case WaylandCompositor::sway:
    path = home_ + "/.config/sway-config";
    config.open(path);
    // No bar, no wallpaper of sway's own: the output shows sway's plain background. A
    // floating foot window sits over the road at a known place, without borders.
    config << "output HEADLESS-1 mode " << mode << "\n"
           << "xwayland disable\n"
           << "default_border none\ndefault_floating_border none\n"
           << "for_window [app_id=\"foot\"] floating enable, resize set 200 120, "
              "move absolute position 400 200\n";
    break;
  case WaylandCompositor::phoc:
    path = home_ + "/.config/phoc.ini";
    config.open(path);
    config << "[core]\nxwayland=false\n[output:HEADLESS-1]\nmode = " << mode << "\n";
    break;
  case WaylandCompositor::weston:
    path = home_ + "/.config/weston.ini";
    config.open(path);
    config << "[core]\nxwayland=false\n[shell]\npanel-position=none\n";
    break;
  }
  config.close();
  own(path, uid_, gid_, 0644);
}

std::vector<std::string> WaylandSession::as_user(const std::vector<std::string> &argv) const {
  std::vector<std::string> command;
  if (as_other_user_)
    // Changing the user clears the parent-death signal: setpriv sets it again after.
    command = {"setpriv",
               "--reuid=" + std::to_string(uid_),
               "--regid=" + std::to_string(gid_),
               "--clear-groups",
               "--pdeathsig=KILL",
               "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::map<std::string, std::optional<std::string>> WaylandSession::environment() const {
  const passwd *user = getpwuid(uid_);
  std::string name = user != nullptr ? user->pw_name : "nobody";
  std::map<std::string, std::optional<std::string>> environment = {
      {"HOME", home_},
      {"USER", name},
      {"LOGNAME", name},
      // nobody's login shell is nologin, which a terminal would run and close at once
      {"SHELL", "/bin/sh"},
      {"XDG_RUNTIME_DIR", runtime_},
      {"XDG_CONFIG_HOME", home_ + "/.config"},
      {"XDG_DATA_HOME", home_ + "/.local/share"},
      {"XDG_CACHE_HOME", home_ + "/.cache"},
      {"XDG_CONFIG_DIRS", std::nullopt},
      {"XDG_SESSION_TYPE", std::nullopt},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"XAUTHORITY", std::nullopt},
      {"XSCREENSAVER_WINDOW", std::nullopt},
      {"WAYLAND_DISPLAY", display_.empty() ? std::nullopt : std::optional(display_)},
      {"SWAYSOCK", swaysock_.empty() ? std::nullopt : std::optional(swaysock_)},
      {"WLR_BACKENDS", "headless"},
      {"WLR_RENDERER", "pixman"},
      {"WLR_LIBINPUT_NO_DEVICES", "1"},
      {"WLR_HEADLESS_OUTPUTS", "1"}};
  // The bus the compositor runs under, found in its environment (dbus-run-session sets it).
  std::string bus =
      compositor_pid_ > 0 ? environment_value(compositor_pid_, "DBUS_SESSION_BUS_ADDRESS") : "";
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus.empty() ? std::nullopt : std::optional(bus);
  return environment;
}

ProcessOptions WaylandSession::client_options() const {
  ProcessOptions process;
  process.environment = environment();
  return process;
}

std::string WaylandSession::install(const std::string &binary) const {
  std::string copy = programs_ + "/" + fs::path(binary).filename().string();
  if (fs::exists(copy))
    return copy; // perhaps running: a copy is made once
  fs::copy_file(binary, copy);
  chmod(copy.c_str(), 0755);
  return copy;
}

std::string WaylandSession::writable_file(const std::string &name) const {
  std::string path = home_ + "/" + name;
  std::ofstream(path).close();
  own(path, uid_, gid_, 0644);
  return path;
}

void WaylandSession::start_compositor() {
  std::vector<std::string> command;
  const std::string config = home_ + "/.config/";
  switch (options_.compositor) {
  case WaylandCompositor::sway:
    command = {"sway", "-c", config + "sway-config"};
    break;
  case WaylandCompositor::phoc:
    command = {"phoc", "-C", config + "phoc.ini"};
    break;
  case WaylandCompositor::weston:
    command = {"weston", "--backend=headless-backend.so", "--use-pixman", "--socket=wayland-0",
               "--config=" + config + "weston.ini"};
    break;
  }
  command.insert(command.begin(), {"dbus-run-session", "--"});
  compositor_pid_ = launch(name_of(options_.compositor), command);
  // Ready once its socket is there (and, for sway, its IPC socket).
  bool ready = eventually(
      [&] {
        if (!running(compositor_pid_))
          return true;
        for (const auto &entry : fs::directory_iterator(runtime_)) {
          std::string name = entry.path().filename().string();
          if (name.starts_with("wayland-") && !name.ends_with(".lock"))
            display_ = name;
          if (name.starts_with("sway-ipc."))
            swaysock_ = entry.path().string();
        }
        return !display_.empty() &&
               (options_.compositor != WaylandCompositor::sway || !swaysock_.empty());
      },
      10s, 20ms);
  if (!ready || !running(compositor_pid_))
    throw std::runtime_error(std::string(name_of(options_.compositor)) + " did not start:\n" +
                             logs());
  // The output is there once grim can read it (weston has no screencopy: its socket is all).
  if (options_.compositor != WaylandCompositor::weston && !eventually(
                                                              [&] {
                                                                try {
                                                                  screenshot();
                                                                  return true;
                                                                } catch (const std::exception &) {
                                                                  return false;
                                                                }
                                                              },
                                                              10s, 50ms))
    throw std::runtime_error("grim read no output:\n" + logs());
}

pid_t WaylandSession::launch(const std::string &name, const std::vector<std::string> &argv) {
  std::string log = folder_ + "/" + name + "-" + std::to_string(launched_.size()) + ".log";
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ChildSetup setup;
  setup.stdout_fd = setup.stderr_fd = fd;
  setup.environment = environment();
  pid_t pid = start_child(as_user(argv), setup);
  close(fd);
  launched_.push_back({name, pid, log});
  return pid;
}

WaylandSession::Launched *WaylandSession::launched(pid_t pid) {
  for (Launched &l : launched_)
    if (l.pid == pid)
      return &l;
  return nullptr;
}

bool WaylandSession::running(pid_t pid) {
  Launched *l = launched(pid);
  if (l == nullptr || l->ended)
    return false;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    l->ended = true;
    l->wait_status = status;
    return false;
  }
  return true;
}

std::optional<int> WaylandSession::wait_for_end(pid_t pid, std::chrono::milliseconds timeout) {
  if (!eventually([&] { return !running(pid); }, timeout, 10ms))
    return std::nullopt;
  Launched *l = launched(pid);
  return l != nullptr ? std::optional(l->wait_status) : std::nullopt;
}

int WaylandSession::end(pid_t pid) {
  if (running(pid)) {
    kill(pid, SIGTERM);
    if (!wait_for_end(pid, 5s)) {
      kill(pid, SIGKILL);
      wait_for_end(pid, 5s);
    }
  }
  Launched *l = launched(pid);
  return l != nullptr ? l->wait_status : -1;
}

ProcessResult WaylandSession::run(const std::vector<std::string> &argv,
                                  std::chrono::milliseconds timeout) {
  return xtest::run(as_user(argv), client_options(), timeout);
}

std::string WaylandSession::swaymsg(const std::vector<std::string> &arguments) {
  std::vector<std::string> command = {"swaymsg"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ProcessResult result = run(command);
  if (!result.exited || result.exit_status != 0)
    throw std::runtime_error("swaymsg failed: " + describe(result));
  return result.out;
}

Screenshot WaylandSession::screenshot(const std::string &output) const {
  static int count = 0;
  std::string path = writable_file("shot-" + std::to_string(count++) + ".ppm");
  std::vector<std::string> grim = {"grim", "-t", "ppm"};
  if (!output.empty())
    grim.insert(grim.end(), {"-o", output});
  grim.push_back(path);
  ProcessResult result = xtest::run(as_user(grim), client_options());
  if (!result.exited || result.exit_status != 0)
    throw std::runtime_error("grim failed: " + describe(result));
  Screenshot shot = read_ppm(path);
  fs::remove(path);
  return shot;
}

std::string WaylandSession::logs() const {
  std::string text;
  for (const Launched &l : launched_)
    text += "---- " + l.name + " (" + l.log + "):\n" + tail_of(l.log) + "\n";
  return text;
}

void WaylandSession::end_everything() {
  for (auto l = launched_.rbegin(); l != launched_.rend(); ++l)
    end(l->pid);
  end_leftovers();
}

void WaylandSession::end_leftovers() {
  // What the session's programs left: services the bus started, a host's children. They
  // are known as this session's by the runtime folder in their environment, or as children
  // of the test process (its subreaper) that are zombies.
  std::set<pid_t> warned;
  auto deadline = std::chrono::steady_clock::now() + patience(3s);
  for (;;) {
    std::vector<pid_t> ours;
    for (auto [pid, state] : children_of_process(getpid())) {
      if (state == 'Z')
        waitpid(pid, nullptr, WNOHANG);
      else if (environment_value(pid, "XDG_RUNTIME_DIR") == runtime_)
        ours.push_back(pid);
    }
    if (ours.empty())
      return;
    bool late = std::chrono::steady_clock::now() >= deadline;
    for (pid_t pid : ours) {
      if (late) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      } else if (warned.insert(pid).second) {
        kill(pid, SIGTERM);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Screenshot read_ppm(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Screenshot picture;
  file >> magic >> picture.width >> picture.height >> maxval;
  file.get(); // the one whitespace before the pixels
  if (!file || magic != "P6" || maxval != 255 || picture.width <= 0 || picture.height <= 0)
    throw std::runtime_error(path + " is not a binary PPM of 8-bit channels");
  std::vector<unsigned char> bytes(size_t(picture.width) * size_t(picture.height) * 3);
  file.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(bytes.size()));
  if (!file)
    throw std::runtime_error(path + " ends early");
  picture.pixels.resize(bytes.size() / 3);
  for (size_t i = 0; i < picture.pixels.size(); ++i)
    picture.pixels[i] =
        uint32_t(bytes[3 * i]) << 16 | uint32_t(bytes[3 * i + 1]) << 8 | bytes[3 * i + 2];
  return picture;
}

void write_ppm(const std::string &path, const Screenshot &picture) {
  std::ofstream file(path, std::ios::binary);
  file << "P6\n" << picture.width << " " << picture.height << "\n255\n";
  for (uint32_t pixel : picture.pixels) {
    const char rgb[3] = {char(pixel >> 16), char(pixel >> 8), char(pixel)};
    file.write(rgb, 3);
  }
}

} // namespace xtest
