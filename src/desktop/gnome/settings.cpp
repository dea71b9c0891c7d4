// SPDX-License-Identifier: MIT
// GNOME's background settings through GIO's GSettings, on a main context of the host's own
// whose descriptors the host's poll loop watches through one epoll descriptor, and the
// pixmap drawn from them.
#include <X11/extensions/Xrandr.h>
#include <gio/gio.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "desktop/gnome/gnome.h"

namespace desktop::gnome {

struct Settings {
  GMainContext *context = nullptr;
  GSettings *background = nullptr;
  GSettings *interface = nullptr; // nullptr where the schema has no color-scheme
  int epoll_fd = -1;
  int timer_fd = -1;         // the slideshow's next picture
  std::set<int> context_fds; // the context's descriptors now in the epoll set
  bool changed = false;      // a "changed" signal came
  std::string unreadable;    // the last picture said to be unreadable, said once
};

void SettingsDeleter::operator()(Settings *settings) const {
  if (settings->background != nullptr) {
    g_object_unref(settings->background);
  }
  if (settings->interface != nullptr) {
    g_object_unref(settings->interface);
  }
  if (settings->context != nullptr) {
    // What the settings left queued (their last signals) goes with the context.
    while (g_main_context_iteration(settings->context, FALSE)) {
    }
    g_main_context_release(settings->context);
    g_main_context_unref(settings->context);
  }
  for (int fd : {settings->epoll_fd, settings->timer_fd}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  delete settings;
}

namespace {

const char background_schema[] = "org.gnome.desktop.background";
const char interface_schema[] = "org.gnome.desktop.interface";

bool gnome_session() {
  const char *desktops = getenv("XDG_CURRENT_DESKTOP"); // "GNOME", "ubuntu:GNOME"...
  if (desktops == nullptr) {
    return false;
  }
  std::string list = desktops;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(':', at);
    end = end == std::string::npos ? list.size() : end;
    if (strcasecmp(list.substr(at, end - at).c_str(), "gnome") == 0) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

// The schema, when installed with every key that is read from it.
GSettingsSchema *find_schema(const char *id, std::initializer_list<const char *> keys) {
  GSettingsSchemaSource *source = g_settings_schema_source_get_default();
  GSettingsSchema *schema =
      source != nullptr ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
  for (const char *key : keys) {
    if (schema != nullptr && !g_settings_schema_has_key(schema, key)) {
      g_settings_schema_unref(schema);
      schema = nullptr;
    }
  }
  return schema;
}

void key_changed(GSettings *, const char *, gpointer data) {
  static_cast<Settings *>(data)->changed = true;
}

GSettings *open_schema(Settings &settings, GSettingsSchema *schema) {
  GSettings *opened = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  g_signal_connect(opened, "changed", G_CALLBACK(key_changed), &settings);
  return opened;
}

// The epoll set holds the descriptors the context polls now (its wake-up descriptor, which
// GSettings' D-Bus thread signals when a change is queued for it).
void watch_context(Settings &settings) {
  gint priority = 0;
  g_main_context_prepare(settings.context, &priority);
  std::vector<GPollFD> fds(8);
  gint timeout = 0;
  gint n = g_main_context_query(settings.context, priority, &timeout, fds.data(), gint(fds.size()));
  if (n > gint(fds.size())) {
    fds.resize(size_t(n));
    n = g_main_context_query(settings.context, priority, &timeout, fds.data(), n);
  }
  // Only checked here, on this thread: nothing runs before the next wake-up.
  for (GPollFD &fd : fds) {
    fd.revents = 0;
  }
  g_main_context_check(settings.context, priority, fds.data(), n);
  std::set<int> now;
  for (gint i = 0; i < n; ++i) {
    now.insert(fds[size_t(i)].fd);
  }
  for (int fd : settings.context_fds) {
    if (now.count(fd) == 0) {
      epoll_ctl(settings.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
  for (gint i = 0; i < n; ++i) {
    const GPollFD &fd = fds[size_t(i)];
    epoll_event event = {};
    event.events = (fd.events & G_IO_IN ? uint32_t(EPOLLIN) : 0u) |
                   (fd.events & G_IO_OUT ? uint32_t(EPOLLOUT) : 0u);
    event.data.fd = fd.fd;
    if (settings.context_fds.count(fd.fd) != 0) {
      epoll_ctl(settings.epoll_fd, EPOLL_CTL_MOD, fd.fd, &event);
    } else {
      epoll_ctl(settings.epoll_fd, EPOLL_CTL_ADD, fd.fd, &event);
    }
  }
  settings.context_fds = now;
}

std::string string_key(GSettings *settings, const char *key) {
  gchar *value = g_settings_get_string(settings, key);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

// A local file's path from a URI (file:///...) or a plain path; "" for anything else.
std::string local_path(const std::string &uri) {
  if (uri.empty()) {
    return "";
  }
  if (uri[0] == '/') {
    return uri;
  }
  gchar *path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  std::string text = path != nullptr ? path : "";
  g_free(path);
  return text;
}

void arm_timer(Settings &settings, time_t until) {
  itimerspec when = {};
  when.it_value.tv_sec = until; // 0 disarms
  timerfd_settime(settings.timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

std::vector<Rect> monitors_of(Display *display, Window root) {
  std::vector<Rect> monitors;
  int event_base = 0, error_base = 0, count = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) {
    return monitors;
  }
  XRRMonitorInfo *info = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; info != nullptr && i < count; ++i) {
    monitors.push_back({info[i].x, info[i].y, info[i].width, info[i].height});
  }
  if (info != nullptr) {
    XRRFreeMonitors(info);
  }
  return monitors;
}

} // namespace

SettingsOwner open_settings() {
  if (!gnome_session()) {
    return nullptr;
  }
  GSettingsSchema *background =
      find_schema(background_schema, {"picture-uri", "picture-options", "primary-color",
                                      "secondary-color", "color-shading-type"});
  if (background == nullptr) {
    return nullptr;
  }
  SettingsOwner settings(new Settings);
  settings->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  settings->timer_fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (settings->epoll_fd < 0 || settings->timer_fd < 0) {
    g_settings_schema_unref(background);
    return nullptr;
  }
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = settings->timer_fd;
  epoll_ctl(settings->epoll_fd, EPOLL_CTL_ADD, settings->timer_fd, &event);
  // GSettings emits its signals on the main context that was the thread's default when it
  // was made: this one, which nothing but settings_changed runs.
  settings->context = g_main_context_new();
  // GLib signals a context's wake-up descriptor only while a thread owns it (as if it were in
  // its poll): this one stays acquired by the host's thread, which polls it.
  g_main_context_acquire(settings->context);
  g_main_context_push_thread_default(settings->context);
  settings->background = open_schema(*settings, background);
  if (GSettingsSchema *interface = find_schema(interface_schema, {"color-scheme"})) {
    settings->interface = open_schema(*settings, interface);
  }
  g_main_context_pop_thread_default(settings->context);
  watch_context(*settings);
  return settings;
}

int settings_fd(const Settings &settings) {
  return settings.epoll_fd;
}

bool settings_changed(Settings &settings) {
  uint64_t expirations = 0;
  if (read(settings.timer_fd, &expirations, sizeof expirations) == sizeof expirations) {
    settings.changed = true; // the slideshow's next picture
  }
  while (g_main_context_iteration(settings.context, FALSE)) {
  }
  watch_context(settings);
  bool changed = settings.changed;
  settings.changed = false;
  return changed;
}

Background read_background(Settings &settings, int width, int height) {
  // GSettings signals a change of a key only once it has been read with a handler
  // connected: every key is read here, each time.
  Background background;
  GSettings *keys = settings.background;
  const bool dark = settings.interface != nullptr &&
                    string_key(settings.interface, "color-scheme") == "prefer-dark";
  std::string uri = string_key(keys, "picture-uri");
  GSettingsSchema *schema = nullptr;
  g_object_get(keys, "settings-schema", &schema, nullptr);
  if (schema != nullptr && g_settings_schema_has_key(schema, "picture-uri-dark")) {
    std::string dark_uri = string_key(keys, "picture-uri-dark");
    if (dark && !dark_uri.empty()) {
      uri = dark_uri;
    }
  }
  if (schema != nullptr) {
    g_settings_schema_unref(schema);
  }
  parse_placement(string_key(keys, "picture-options"), background.placement);
  parse_colour(string_key(keys, "primary-color"), background.primary);
  parse_colour(string_key(keys, "secondary-color"), background.secondary);
  parse_shading(string_key(keys, "color-shading-type"), background.shading);
  background.picture = local_path(uri);
  time_t until = 0;
  const std::string &file = background.picture;
  if (file.size() > 4 && file.compare(file.size() - 4, 4, ".xml") == 0) {
    std::string picture, error;
    if (slideshow_picture(file, time(nullptr), width, height, picture, until, error)) {
      background.picture = picture;
    } else {
      fprintf(stderr, "xpursuit-desktop: GNOME's slideshow %s: %s\n", file.c_str(), error.c_str());
      background.picture.clear();
    }
  }
  arm_timer(settings, until);
  return background;
}

namespace {

// GNOME's picture at no more than the size it is shown at, so that a picture of any
// dimensions costs a screen's worth of memory: the placements that scale it need the
// screen's size at most; centered and tiled ones show it at its own size, kept while it is
// within a few screens' area (past that it is decoded to cover the screen, and shows shrunk).
bool load_bounded(const Background &background, int width, int height, RgbPicture &picture,
                  std::string &error) {
  Wallpaper file;
  if (!open_wallpaper(background.picture.c_str(), file, error)) {
    return false;
  }
  int cover_width = width, cover_height = height;
  bool own_size =
      background.placement == Placement::centered || background.placement == Placement::wallpaper;
  if (own_size && (long long)file.width * file.height <= 4LL * width * height) {
    cover_width = file.width;
    cover_height = file.height;
  }
  return decode_picture(file, cover_width, cover_height, picture, error);
}

} // namespace

Pixmap background_pixmap(Settings &settings, Display *display, int screen, int width, int height) {
  Background background = read_background(settings, width, height);
  RgbPicture picture;
  std::string error;
  if (!background.picture.empty() && background.placement != Placement::none &&
      !load_bounded(background, width, height, picture, error)) {
    // GNOME shows the colours alone then, and so does the host.
    if (settings.unreadable != background.picture) {
      fprintf(stderr, "xpursuit-desktop: GNOME's wallpaper %s: %s\n", background.picture.c_str(),
              error.c_str());
    }
    settings.unreadable = background.picture;
    picture = {};
  } else {
    settings.unreadable.clear();
  }
  std::vector<Rect> monitors = monitors_of(display, RootWindow(display, screen));
  return picture_pixmap(display, screen,
                        compose_background(background, picture, width, height, monitors));
}

} // namespace desktop::gnome
