// SPDX-License-Identifier: MIT
// The Wayland host's processes and private servers read from /proc and through their own
// connections; its start in a session.
#include "wayland/wayland_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "desktop_checks.h"
#include "support/patience.h"
#include "support/pixels.h"
#include "support/process.h"

namespace wayland_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each NUL-terminated field of cmdline becomes one element, with no empty field after the final
// NUL; a process that is gone or unreadable yields an empty vector.
std::vector<std::string> command_line_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> fields;
  for (std::string field; std::getline(file, field, '\0');)
    fields.push_back(field);
  return fields;
}

std::string environment_of(pid_t pid, const std::string &name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
  // An entry matches on the prefix "NAME=", so "XAUTHORITY" matches only "XAUTHORITY=..." and not
  // "XAUTHORITY2=..."; an unset variable, an empty value and an unreadable file all give "".
  for (std::string entry; std::getline(file, entry, '\0');)
    if (entry.compare(0, name.size() + 1, name + "=") == 0)
      return entry.substr(name.size() + 1);
  return "";
}

std::string process_name(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

char state_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  // The command name in parentheses may itself hold spaces or ')', so the last ')' is used; the
  // state letter sits two characters after it, as in "42 (a b) S 1" giving 'S'.
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

bool alive(pid_t pid) {
  char state = state_of(pid);
  // A zombie counts as not alive, like a process whose stat can't be read.
  return state != '?' && state != 'Z';
}

namespace {

// The value after `flag` on a command line, "" when it has none.
std::string argument_after(const std::vector<std::string> &argv, const std::string &flag) {
  // Stopping one short of the end means a flag given as the last field yields "".
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag)
      return argv[i + 1];
  return "";
}

} // namespace

std::vector<PrivateServer> private_servers_of(pid_t host) {
  // An Xvfb and an xpursuit are paired when the Xvfb's -auth path equals the xpursuit's
  // XAUTHORITY; a later process with the same path replaces an earlier one.
  std::map<std::string, PrivateServer> by_cookie; // an Xvfb each, by its -auth file
  std::map<std::string, PrivateServer> drawing;   // an xpursuit each, by its XAUTHORITY
  for (auto [pid, state] : xtest::children_of_process(host)) {
    if (state == 'Z')
      continue;
    std::string name = process_name(pid);
    std::vector<std::string> argv = command_line_of(pid);
    if (name == "Xvfb") {
      // Width and height stay 0 unless -screen is followed by a screen number and a geometry such
      // as 1280x720x24, which gives 1280 and 720.
      PrivateServer server;
      server.xvfb = pid;
      // -screen 0 WxHx24
      for (size_t i = 0; i + 2 < argv.size(); ++i)
        if (argv[i] == "-screen")
          sscanf(argv[i + 2].c_str(), "%dx%d", &server.width, &server.height);
      std::string auth = argument_after(argv, "-auth");
      if (!auth.empty())
        by_cookie[auth] = server;
    } else if (name == "xpursuit") {
      PrivateServer client;
      client.xpursuit = pid;
      client.display = argument_after(argv, "-display");
      client.auth_file = environment_of(pid, "XAUTHORITY");
      if (!client.auth_file.empty())
        drawing[client.auth_file] = client;
    }
  }
  std::vector<PrivateServer> pairs;
  for (auto &[auth, server] : by_cookie) {
    auto client = drawing.find(auth);
    // An Xvfb without a matching xpursuit, or with one given no -display, is left out.
    if (client == drawing.end() || client->second.display.empty())
      continue;
    server.xpursuit = client->second.xpursuit;
    server.display = client->second.display;
    server.auth_file = auth;
    // The private directory is taken to be the folder holding the cookie file.
    server.directory = fs::path(auth).parent_path().string();
    pairs.push_back(server);
  }
  // The maps are ordered by cookie path, so the pairs are re-sorted by Xvfb pid; front() is then
  // the lowest-pid pair.
  std::sort(pairs.begin(), pairs.end(),
            [](const PrivateServer &a, const PrivateServer &b) { return a.xvfb < b.xvfb; });
  return pairs;
}

int children_named(pid_t host, const std::string &name) {
  int count = 0;
  for (auto [pid, state] : xtest::children_of_process(host))
    count += state != 'Z' && process_name(pid) == name;
  return count;
}

Display *open_private(const PrivateServer &server) {
  // XAUTHORITY is set only around XOpenDisplay and then removed, so afterwards the test process
  // has no XAUTHORITY at all, even one it had before.
  setenv("XAUTHORITY", server.auth_file.c_str(), 1);
  Display *display = XOpenDisplay(server.display.c_str());
  unsetenv("XAUTHORITY");
  return display;
}

xtest::Screenshot private_screen(Display *display) {
  xtest::Image image = xtest::read_image(display, DefaultRootWindow(display));
  xtest::Screenshot shot{image.width, image.height, {}};
  for (unsigned long pixel : image.pixels)
    shot.pixels.push_back(uint32_t(pixel & 0xffffff));
  return shot;
}

uint32_t rgb_of_name(Display *display, const char *name, uint32_t fallback) {
  XColor colour = {};
  if (XParseColor(display, DefaultColormap(display, 0), name, &colour) == 0)
    return fallback;
  // XColor channels are 16-bit; only their high bytes are kept, so red 0xffff, green 0x8000, blue
  // 0 gives 0xff8000.
  return uint32_t(colour.red >> 8) << 16 | uint32_t(colour.green >> 8) << 8 | (colour.blue >> 8);
}

int differing(const xtest::Screenshot &a, const xtest::Screenshot &b) {
  if (a.width != b.width || a.height != b.height)
    return a.width * a.height + 1;
  int count = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i)
    count += a.pixels[i] != b.pixels[i];
  return count;
}

std::string install_host(xtest::WaylandSession &session) {
  session.install(XPURSUIT_BINARY); // the host runs the xpursuit beside it
  // The xpursuit is installed first and its path is not kept; only the host's path is returned.
  return session.install(desktop_test::host_binary());
}

Running start_host(xtest::WaylandSession &session, const std::vector<std::string> &arguments,
                   int scenes) {
  std::vector<std::string> command = {install_host(session)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Running running;
  running.host = session.launch("xpursuit-desktop", command);
  bool started = xtest::eventually(
      [&] {
        running.servers = private_servers_of(running.host);
        // Polling ends early if the host exits, so a host that dies at once fails fast instead of
        // waiting out the ten seconds.
        return int(running.servers.size()) >= scenes || !session.running(running.host);
      },
      10s, 20ms);
  if (!started || int(running.servers.size()) < scenes)
    throw std::runtime_error("the host started " + std::to_string(running.servers.size()) + " of " +
                             std::to_string(scenes) + " private servers:\n" + session.logs());
  running.server = running.servers.front();
  return running;
}

std::string lock_file(const xtest::WaylandSession &session) {
  return lock_file(session, session.display_name());
}

std::string lock_file(const xtest::WaylandSession &session, const std::string &socket_name) {
  // Named after the compositor's socket, whatever the spelling of WAYLAND_DISPLAY.
  struct stat socket = {};
  // The lock name comes from the socket's device and inode, so st_dev 2049 and st_ino 77 give
  // "xpursuit-desktop-socket-2049-77.lock"; a socket that is gone throws.
  if (stat((session.runtime_dir() + "/" + socket_name).c_str(), &socket) != 0)
    throw std::runtime_error("the socket " + socket_name + " is gone");
  return session.runtime_dir() + "/xpursuit-desktop-socket-" +
         std::to_string(uintmax_t(socket.st_dev)) + "-" + std::to_string(uintmax_t(socket.st_ino)) +
         ".lock";
}

bool plays_on(xtest::WaylandSession &session, const std::string &output) {
  xtest::Screenshot first = session.screenshot(output);
  // True as soon as any screenshot's pixels differ from the first one's; false if none does within
  // ten seconds.
  return xtest::eventually([&] { return session.screenshot(output).pixels != first.pixels; }, 10s,
                           100ms);
}

} // namespace wayland_test
