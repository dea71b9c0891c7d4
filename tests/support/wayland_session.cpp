// SPDX-License-Identifier: MIT
// The headless compositors of the Wayland tests: folders, user, configuration, start, logs,
// screenshots, the outputs' layout, and the end of everything by pid.
#include "support/wayland_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/client_set.h"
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
  // Reached only for a value outside the three enumerators, such as one made by a cast.
  return "?";
}

namespace {

// A number as the compositors' configurations and command lines take it: "2", "1.5".
std::string number_text(double value) {
  std::ostringstream text;
  // Default stream formatting keeps up to six significant digits and drops a zero fraction: 2.0
  // prints "2", 1.5 prints "1.5".
  text << value;
  return text.str();
}

// ---- sway's answers: just enough JSON ---------------------------------------------------

struct Json {
  // One struct for every kind, with only its kind's fields filled: `value` for numbers and
  // booleans (1 or 0), `text` for strings, `items` for arrays, `members` for objects in their
  // order.
  enum Kind { null, boolean, number, string, array, object } kind = null;
  double value = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json *operator[](const std::string &key) const {
    // A linear search that returns the first member with the key. A value that is not an object
    // has no members and always gives nullptr.
    for (const auto &[name, member] : members)
      if (name == key)
        return &member;
    return nullptr;
  }
  double number_at(const std::string &key) const {
    const Json *member = (*this)[key];
    // A missing key or a member of another kind reads as 0, so absent fields of "rect" or
    // "current_mode" become zero sizes.
    return member != nullptr && member->kind == number ? member->value : 0;
  }
};

// A recursive-descent reader over a reference to the text, so the string must outlive the reader;
// each read() takes one value from the current offset.
class JsonReader {
public:
  explicit JsonReader(const std::string &text) : text_(text) {}

  Json read() {
    // Text after the first complete value is never looked at.
    skip_space();
    if (at_ >= text_.size())
      throw std::runtime_error("JSON ends early");
    Json value;
    char c = text_[at_];
    if (c == '{') {
      value.kind = Json::object;
      ++at_;
      while (next_is_not('}')) {
        // Keys go through read() too, so a non-string key is accepted and contributes its empty
        // text.
        std::string key = read().text;
        expect(':');
        value.members.emplace_back(key, read());
        // A comma is needed between members, and "{"a":1,}" is accepted, because after the comma
        // the loop sees the closing brace.
        if (next_is_not('}'))
          expect(',');
      }
      // next_is_not left the closing brace at the current offset; this steps past it.
      ++at_;
    } else if (c == '[') {
      value.kind = Json::array;
      ++at_;
      while (next_is_not(']')) {
        value.items.push_back(read());
        if (next_is_not(']'))
          expect(',');
      }
      ++at_;
    } else if (c == '"') {
      value.kind = Json::string;
      for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
        if (text_[at_] == '\\')
          ++at_; // the names and numbers read here escape nothing that matters
        value.text += text_[at_];
      }
      ++at_;
    } else if (text_.compare(at_, 4, "true") == 0 || text_.compare(at_, 5, "false") == 0) {
      value.kind = Json::boolean;
      // True is 1 and false is 0, which outputs() relies on when it skips outputs whose "active"
      // is 0.
      value.value = c == 't';
      at_ += c == 't' ? 4 : 5;
    } else if (text_.compare(at_, 4, "null") == 0) {
      // A null keeps the default kind null and no value.
      at_ += 4;
    } else {
      size_t used = 0;
      value.kind = Json::number;
      // Anything else must start a number; stod parses from a window of up to 40 characters, and
      // throws when no number starts there. Callers in start_compositor catch that as a
      // std::exception.
      value.value = std::stod(text_.substr(at_, 40), &used);
      at_ += used;
    }
    return value;
  }

private:
  void skip_space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
      ++at_;
  }
  bool next_is_not(char c) {
    // It throws at the end of the text, so an unclosed array or object fails instead of looping.
    skip_space();
    if (at_ >= text_.size())
      throw std::runtime_error("JSON ends early");
    return text_[at_] != c;
  }
  void expect(char c) {
    if (next_is_not(c))
      throw std::runtime_error(std::string("JSON: expected ") + c + " at " + std::to_string(at_));
    ++at_;
  }

  const std::string &text_;
  size_t at_ = 0;
};

} // namespace

// Folders come first, then the configuration written into them, then the compositor that reads it.
// A throwing constructor runs no destructor, so the catch ends whatever started and removes the
// folder before rethrowing.
WaylandSession::WaylandSession(WaylandOptions options) : options_(options) {
  // dbus-run-session ends its bus with the compositor; the services the bus started come
  // back to the test process, which ends them by pid.
  become_subreaper();
  try {
    make_folders();
    write_config();
    start_compositor();
  } catch (...) {
    end_everything();
    std::error_code ignored;
    fs::remove_all(paths_.folder, ignored);
    throw;
  }
}

WaylandSession::~WaylandSession() {
  end_everything();
  std::error_code ignored;
  fs::remove_all(paths_.folder, ignored);
}

void WaylandSession::make_folders() {
  paths_ = make_session_folders("wayland");
  clients_.set_log_folder(paths_.folder);
}

std::vector<OutputPlace> WaylandSession::places() const {
  // Listed places are kept, and the list is cut or padded to the output count, with a negative
  // count taken as 0. Example: 3 outputs of width 640 and places {0,0,2} give the second output x
  // = 0 + 640/2 = 320 and the third 320 + 640 = 960, all at y 0.
  std::vector<OutputPlace> places = options_.places;
  places.resize(size_t(std::max(options_.outputs, 0)));
  for (size_t i = options_.places.size(); i < places.size(); ++i)
    if (i > 0)
      places[i] = {places[i - 1].x + int(options_.width / places[i - 1].scale), places[i - 1].y, 1};
  return places;
}

void WaylandSession::write_config() {
  const std::string mode = std::to_string(options_.width) + "x" + std::to_string(options_.height);
  const std::vector<OutputPlace> outputs = places();
  std::string path;
  std::ofstream config;
  switch (options_.compositor) {
  case WaylandCompositor::sway:
    path = paths_.home + "/.config/sway-config";
    config.open(path);
    // No bar, no wallpaper of sway's own: the outputs show sway's plain background. A
    // floating foot window sits over the road at a known place, without borders.
    for (size_t i = 0; i < outputs.size(); ++i)
      config << "output HEADLESS-" << i + 1 << " mode " << mode << " position " << outputs[i].x
             << " " << outputs[i].y << " scale " << number_text(outputs[i].scale) << "\n";
    config << "xwayland disable\n"
           << "default_border none\ndefault_floating_border none\n"
           << "for_window [app_id=\"foot\"] floating enable, resize set 200 120, "
              "move absolute position 400 200\n";
    break;
  case WaylandCompositor::phoc:
    path = paths_.home + "/.config/phoc.ini";
    config.open(path);
    config << "[core]\nxwayland=false\n";
    for (size_t i = 0; i < outputs.size(); ++i)
      config << "[output:HEADLESS-" << i + 1 << "]\nmode = " << mode << "\nx = " << outputs[i].x
             << "\ny = " << outputs[i].y << "\nscale = " << number_text(outputs[i].scale) << "\n";
    break;
  case WaylandCompositor::weston:
    path = paths_.home + "/.config/weston.ini";
    config.open(path);
    // Weston's file names no outputs, and its layout is not waited for at start.
    config << "[core]\nxwayland=false\n[shell]\npanel-position=none\n";
    break;
  }
  // Closed before the handover, so the whole file is on disk when its owner changes.
  config.close();
  hand_to_user(path, paths_.uid, paths_.gid, 0644);
}

std::vector<std::string> WaylandSession::as_user(const std::vector<std::string> &argv) const {
  return xtest::as_user(paths_.uid, paths_.gid, paths_.as_other_user, argv);
}

std::map<std::string, std::optional<std::string>> WaylandSession::environment() const {
  std::map<std::string, std::optional<std::string>> environment = session_environment(paths_);
  // These two entries are set to nullopt, which keeps the clients out of any desktop session the
  // test itself runs in.
  environment.insert_or_assign("XDG_SESSION_TYPE", std::nullopt);
  environment.insert_or_assign("XDG_CURRENT_DESKTOP", std::nullopt);
  // Both are empty until start_compositor finds the sockets, so the compositor itself is launched
  // without them.
  environment["WAYLAND_DISPLAY"] = display_.empty() ? std::nullopt : std::optional(display_);
  environment["SWAYSOCK"] = swaysock_.empty() ? std::nullopt : std::optional(swaysock_);
  environment["WLR_BACKENDS"] = "headless";
  environment["WLR_RENDERER"] = "pixman";
  environment["WLR_LIBINPUT_NO_DEVICES"] = "1";
  environment["WLR_HEADLESS_OUTPUTS"] = std::to_string(options_.outputs);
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
  return install_copy(paths_.programs, binary);
}

std::string WaylandSession::writable_file(const std::string &name) const {
  return user_file(paths_.home, name, paths_.uid, paths_.gid);
}

void WaylandSession::start_compositor() {
  std::vector<std::string> command;
  const std::string config = paths_.home + "/.config/";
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
  // The compositor runs as the child of dbus-run-session, which gives it a bus of its own.
  command.insert(command.begin(), {"dbus-run-session", "--"});
  compositor_pid_ = launch(name_of(options_.compositor), command);
  // Ready once its socket is there (and, for sway, its IPC socket).
  bool ready = eventually(
      [&] {
        // A dead compositor ends the wait at once; the check after the wait tells a death apart
        // from readiness.
        if (!running(compositor_pid_))
          return true;
        for (const auto &entry : fs::directory_iterator(paths_.runtime)) {
          std::string name = entry.path().filename().string();
          // Lock files are skipped; when several sockets match, the last one the directory listing
          // yields wins.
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
  // The outputs are there once the compositor lists them all at their places and grim can
  // read them (weston has no screencopy: its socket is all).
  if (options_.compositor == WaylandCompositor::weston)
    return;
  const std::vector<OutputPlace> wanted = places();
  std::string why;
  bool laid_out = eventually(
      [&] {
        try {
          std::vector<OutputState> now = outputs();
          // Readiness needs the exact count and, name by name, the x, y and scale that places()
          // gave in index order, compared with outputs() sorted by name.
          if (now.size() != wanted.size())
            return false;
          for (size_t i = 0; i < now.size(); ++i)
            if (now[i].x != wanted[i].x || now[i].y != wanted[i].y ||
                now[i].scale != wanted[i].scale)
              return false;
          // Each output alone: the layout's whole box may be mostly gap, and huge.
          for (const OutputState &output : now)
            screenshot(output.name);
          return true;
        } catch (const std::exception &e) {
          // Failures of swaymsg, wlr-randr, the JSON reader or grim only retry, and the last
          // reason is kept for the error after 10 s.
          why = e.what();
          return false;
        }
      },
      10s, 50ms);
  if (!laid_out)
    throw std::runtime_error("the outputs are not laid out as configured (" + why + "):\n" +
                             logs());
}

pid_t WaylandSession::launch(const std::string &name, const std::vector<std::string> &argv) {
  return clients_.launch(name, as_user(argv), environment());
}

bool WaylandSession::running(pid_t pid) {
  return clients_.running(pid);
}

std::optional<int> WaylandSession::wait_for_end(pid_t pid, std::chrono::milliseconds timeout) {
  return clients_.wait_for_end(pid, timeout);
}

int WaylandSession::end(pid_t pid) {
  return clients_.end(pid, 30s);
}

ProcessResult WaylandSession::run(const std::vector<std::string> &argv,
                                  std::chrono::milliseconds timeout) {
  // Each run gets the environment as it is at call time, as the session's user.
  return xtest::run(as_user(argv), client_options(), timeout);
}

std::string WaylandSession::swaymsg(const std::vector<std::string> &arguments) {
  std::vector<std::string> command = {"swaymsg"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ProcessResult result = run(command);
  // A run that timed out, was killed or exited non-zero throws with a description of the run.
  if (!result.exited || result.exit_status != 0)
    throw std::runtime_error("swaymsg failed: " + describe(result));
  return result.out;
}

std::vector<OutputState> WaylandSession::outputs() {
  std::vector<OutputState> outputs;
  if (options_.compositor == WaylandCompositor::sway) {
    // With -r the answer is sway's raw JSON, an array of output objects.
    std::string answer = swaymsg({"-r", "-t", "get_outputs"});
    Json list = JsonReader(answer).read();
    for (const Json &item : list.items) {
      const Json *name = item["name"], *rect = item["rect"], *mode = item["current_mode"],
                 *active = item["active"];
      // Entries without a name or rect are skipped, and so are those whose "active" is false; a
      // missing "active" counts as active.
      if (name == nullptr || rect == nullptr || (active != nullptr && active->value == 0))
        continue;
      OutputState output;
      output.name = name->text;
      output.x = int(rect->number_at("x"));
      output.y = int(rect->number_at("y"));
      output.width = int(rect->number_at("width"));
      output.height = int(rect->number_at("height"));
      output.mode_width = mode != nullptr ? int(mode->number_at("width")) : 0;
      output.mode_height = mode != nullptr ? int(mode->number_at("height")) : 0;
      // A missing scale reads as 0 through number_at.
      output.scale = item.number_at("scale");
      outputs.push_back(output);
    }
  } else if (options_.compositor == WaylandCompositor::phoc) {
    // wlr-randr's lines: the name unindented, then "Position: X,Y", "Scale: S", and the
    // modes, the current one marked. The logical size is the mode over the scale, cut to
    // whole pixels as wlroots does.
    ProcessResult listed = run({"wlr-randr"});
    if (!listed.exited || listed.exit_status != 0)
      throw std::runtime_error("wlr-randr failed: " + describe(listed));
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
      // A line not starting with a space opens a new output, named by its text up to the first
      // space.
      if (!line.empty() && line[0] != ' ') {
        outputs.push_back({});
        outputs.back().name = line.substr(0, line.find(' '));
        continue;
      }
      // Indented lines before the first name have no output to go to and are dropped.
      if (outputs.empty())
        continue;
      OutputState &output = outputs.back();
      // On a line that does not match its pattern, sscanf leaves the fields as they were, so
      // defaults survive.
      if (line.find("Position:") != std::string::npos)
        sscanf(line.c_str(), " Position: %d,%d", &output.x, &output.y);
      else if (line.find("Scale:") != std::string::npos)
        sscanf(line.c_str(), " Scale: %lf", &output.scale);
      else if (line.find("(current)") != std::string::npos)
        sscanf(line.c_str(), " %dx%d", &output.mode_width, &output.mode_height);
    }
    for (OutputState &output : outputs) {
      // Example: a 640x480 mode at scale 1.5 gives 426x320, because int() drops the fraction of
      // 426.67.
      output.width = int(output.mode_width / output.scale);
      output.height = int(output.mode_height / output.scale);
    }
  } else {
    throw std::runtime_error("weston's outputs are not listed here");
  }
  // The names are compared as strings, so the order is lexical.
  std::sort(outputs.begin(), outputs.end(),
            [](const OutputState &a, const OutputState &b) { return a.name < b.name; });
  return outputs;
}

void WaylandSession::configure_output(const std::string &name, const std::vector<std::string> &sway,
                                      const std::vector<std::string> &wlr_randr) {
  // Sway gets "output NAME" plus its arguments through swaymsg; every other compositor goes to
  // wlr-randr with its own arguments.
  if (options_.compositor == WaylandCompositor::sway) {
    std::vector<std::string> arguments = {"output", name};
    arguments.insert(arguments.end(), sway.begin(), sway.end());
    swaymsg(arguments);
    return;
  }
  std::vector<std::string> command = {"wlr-randr", "--output", name};
  command.insert(command.end(), wlr_randr.begin(), wlr_randr.end());
  ProcessResult result = run(command);
  if (!result.exited || result.exit_status != 0)
    throw std::runtime_error("wlr-randr failed: " + describe(result));
}

void WaylandSession::place_output(const std::string &name, int x, int y) {
  // Example: x 640, y 0 becomes "position 640 0" for sway and "--pos 640,0" for wlr-randr.
  configure_output(name, {"position", std::to_string(x), std::to_string(y)},
                   {"--pos", std::to_string(x) + "," + std::to_string(y)});
}

void WaylandSession::scale_output(const std::string &name, double scale) {
  configure_output(name, {"scale", number_text(scale)}, {"--scale", number_text(scale)});
}

void WaylandSession::mode_output(const std::string &name, int width, int height) {
  const std::string mode = std::to_string(width) + "x" + std::to_string(height);
  configure_output(name, {"mode", mode}, {"--custom-mode", mode});
}

std::string WaylandSession::add_output() {
  if (options_.compositor != WaylandCompositor::sway)
    throw std::runtime_error("only sway adds headless outputs");
  // The names known before the request let the new output be told apart as the one name not in
  // this set.
  std::set<std::string> known;
  for (const OutputState &output : outputs())
    known.insert(output.name);
  swaymsg({"create_output"});
  std::string added;
  // The wait's result is unused: `added` alone decides success below.
  eventually(
      [&] {
        for (const OutputState &output : outputs())
          if (!known.contains(output.name) && output.width > 0)
            added = output.name;
        return !added.empty();
      },
      10s, 20ms);
  if (added.empty())
    throw std::runtime_error("sway added no output:\n" + logs());
  return added;
}

Screenshot WaylandSession::screenshot(const std::string &output) const {
  // One counter for the whole process, so shots of successive sessions and calls never share a
  // file name.
  static int count = 0;
  // The file sits in the session's home, where grim, running as the session's user, may write it.
  std::string path = writable_file("shot-" + std::to_string(count++) + ".ppm");
  std::vector<std::string> grim = {"grim", "-t", "ppm"};
  if (!output.empty())
    grim.insert(grim.end(), {"-o", output});
  grim.push_back(path);
  // A whole layout's box can be tens of megapixels, which a loaded machine takes a while
  // to encode.
  ProcessResult result = xtest::run(as_user(grim), client_options(), 60s);
  if (!result.exited || result.exit_status != 0)
    throw std::runtime_error("grim failed: " + describe(result));
  Screenshot shot = read_ppm(path);
  // The picture is already in memory; if read_ppm throws, the file stays until the session removes
  // its folder.
  fs::remove(path);
  return shot;
}

std::string WaylandSession::logs() const {
  return clients_.logs();
}

void WaylandSession::end_everything() {
  // Launched clients are ended first; then any process still carrying this session's runtime
  // folder, which no other session shares, counts as this session's.
  clients_.end_all();
  // What the session's programs left: services the bus started, a host's children, known
  // as this session's by the runtime folder in their environment.
  end_leftovers(
      [&](pid_t pid) { return environment_value(pid, "XDG_RUNTIME_DIR") == paths_.runtime; });
}

Screenshot read_ppm(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Screenshot picture;
  // The header is read word by word with >>, so a comment line in the header fails the stream and
  // throws below.
  file >> magic >> picture.width >> picture.height >> maxval;
  // Exactly one byte separates maxval from the pixel data.
  file.get(); // the one whitespace before the pixels
  if (!file || magic != "P6" || maxval != 255 || picture.width <= 0 || picture.height <= 0)
    throw std::runtime_error(path + " is not a binary PPM of 8-bit channels");
  // Three bytes per pixel, one each for red, green and blue.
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
  // Nothing is checked, so the pixel count must already equal width times height.
  file << "P6\n" << picture.width << " " << picture.height << "\n255\n";
  for (uint32_t pixel : picture.pixels) {
    // Each char keeps the low 8 bits of its shift, so the top byte of the pixel is dropped.
    const char rgb[3] = {char(pixel >> 16), char(pixel >> 8), char(pixel)};
    file.write(rgb, 3);
  }
}

} // namespace xtest
