// SPDX-License-Identifier: MIT
// The X back end's start-up and its one event loop; its entry, x11_main. The files below it
// are listed in host.h in the order a reader goes down.
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "desktop/background.h"
#include "desktop/signals.h"
#include "desktop/x11/host.h"
#include "desktop/x11/x11.h"
#include "host_settings.h"

namespace desktop::x11 {

namespace {

// How long xpursuit waits for a window manager to map D before it starts anyway.
constexpr auto map_patience = std::chrono::seconds(3);

// Claims the display for this host before any slow work; false, after saying who runs,
// when another host has it.
bool claim_or_refuse(Host &host) {
  create_holder(host);
  if (claim_display(host)) {
    return true;
  }
  RunningHost running;
  find_running_host(host.display, running); // pid 0 when it ended in the meantime
  fprintf(stderr,
          "xpursuit-desktop: already running on display %s (process %d on %s); stop it with "
          "'xpursuit-desktop --stop'\n",
          DisplayString(host.display), static_cast<int>(running.pid), running.machine.c_str());
  return false;
}

void select_screen_changes(Host &host) {
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(host.display, &event_base, &error_base)) {
    host.randr_event = event_base;
    XRRSelectInput(host.display, host.root, RRScreenChangeNotifyMask);
  }
}

// ---- Events -------------------------------------------------------------------

// An event selected with StructureNotifyMask on the window itself, not the copy that the
// root's SubstructureNotifyMask brings of the same change.
template <typename Event> bool own_copy(const Event &event) {
  return event.event == event.window;
}

void property_changed(Host &host, const XPropertyEvent &event) {
  if (event.window != host.root) {
    return;
  }
  const Atoms &a = host.atoms;
  if (event.atom == a.xrootpmap_id || event.atom == a.esetroot_pmap_id ||
      event.atom == a.xsetroot_id) {
    host.pending.wallpaper = host.picture.file.empty(); // --wallpaper's stays
  } else if (event.atom == a.net_supporting_wm_check || event.atom == a.net_supported) {
    host.pending.window_manager = true;
    host.pending.clients = true; // a new window manager's client list
  } else if (event.atom == a.net_client_list) {
    host.pending.clients = true;
  }
}

// Windows mapped since the last look, each once; one destroyed meanwhile is dropped (a
// client mapping and destroying windows without end leaves nothing to look at), each in
// constant time, however many a flood brings in one turn.
void to_examine(Host &host, Window window) {
  host.pending.mapped.insert(window);
}

void window_mapped(Host &host, const XMapEvent &event) {
  if (event.window == host.own.drawing.get()) {
    if (std::holds_alternative<course::AwaitingMap>(host.course)) {
      start_scene(host);
    }
  } else if (event.event == host.root) {
    host.pending.lowest = true;
    to_examine(host, event.window); // no window manager: a desktop window perhaps
  } else if (own_copy(event) && !mirror_of(host, event.window)) {
    to_examine(host, event.window); // a desktop window watched until its map
  }
}

void window_configured(Host &host, const XConfigureEvent &event) {
  if (own_copy(event) && mirror_of(host, event.window)) {
    host.pending.mirror_places = true; // resized (the screen was) or moved in its frame
    return;
  }
  if (event.event != host.root || event.window == host.own.drawing.get() ||
      event.window == host.own.holder.get() || event.window == host.icons.layer.window.get()) {
    return;
  }
  // Lowest stacking: only a window restacked to the bottom, or just over the holder, can
  // have come beneath D.
  if (event.above == None || event.above == host.own.holder.get()) {
    host.pending.lowest = true;
  }
  // Above-desktop stacking: the desktop's frame was restacked (raised over D by a click on
  // the icons), or another window was put directly above it, under D.
  if (is_mirror_top(host, event.window) || is_mirror_top(host, event.above) ||
      (event.above == host.own.drawing.get() && event.above != None)) { // or between D and icons
    host.pending.above_desktop = true;
    host.pending.mirror_places = host.pending.mirror_places || is_mirror_top(host, event.window);
  }
}

void window_unmapped(Host &host, const XUnmapEvent &event) {
  if (event.window == host.own.drawing.get() && own_copy(event)) {
    drawing_window_unmapped(host);
    return;
  }
  std::optional<size_t> mirrored = mirror_of(host, event.window);
  if (mirrored && own_copy(event)) {
    end_mirror(host, *mirrored, true);
  }
}

void window_reparented(Host &host, const XReparentEvent &event) {
  if (event.window == host.own.drawing.get()) {
    drawing_window_reparented(host, event.parent);
  } else if (mirror_of(host, event.window) && own_copy(event)) {
    // Its window manager was replaced: it is in another frame now.
    host.pending.mirror_places = true;
    host.pending.above_desktop = true;
  }
}

void window_destroyed(Host &host, const XDestroyWindowEvent &event) {
  host.pending.mapped.erase(event.window);
  std::optional<size_t> mirrored = mirror_of(host, event.window);
  if (mirrored && own_copy(event)) {
    end_mirror(host, *mirrored, false);
  }
  if (event.window == host.watched.wm_check && host.watched.wm_check != None) {
    host.watched.wm_check = None;
    host.pending.window_manager = true; // the window manager ended
  }
  if (is_saver_window(host, event.window)) {
    stop_scene(host); // the screen saver took its window away
  }
}

void screen_changed(Host &host, XEvent &event) {
  XRRUpdateConfiguration(&event);
  const auto &change = reinterpret_cast<const XRRScreenChangeNotifyEvent &>(event);
  if (change.width == host.width && change.height == host.height) {
    return;
  }
  // xpursuit reads the screen's size once, at start-up: it starts again on the new one.
  host.width = change.width;
  host.height = change.height;
  resize_drawing_window(host);
  drop_background(host); // composed anew at the new size
  host.pending.wallpaper = true;
  restart_scene(host);
}

void handle_event(Host &host, XEvent &event) {
  switch (event.type) {
  case PropertyNotify:
    property_changed(host, event.xproperty);
    break;
  case MapNotify:
    window_mapped(host, event.xmap);
    break;
  case ConfigureNotify:
    window_configured(host, event.xconfigure);
    break;
  case UnmapNotify:
    window_unmapped(host, event.xunmap);
    break;
  case ReparentNotify:
    window_reparented(host, event.xreparent);
    break;
  case DestroyNotify:
    window_destroyed(host, event.xdestroywindow);
    break;
  default:
    if (host.randr_event && event.type == *host.randr_event + RRScreenChangeNotify) {
      screen_changed(host, event);
    } else if (host.icons.available && event.type == host.icons.damage_event_base + XDamageNotify) {
      std::optional<size_t> mirrored =
          mirror_of_damage(host, reinterpret_cast<const XDamageNotifyEvent &>(event).damage);
      if (mirrored) {
        host.icons.mirrors[*mirrored].damaged = true;
        host.pending.damage = true;
      }
    }
    break;
  }
}

// ---- Deferred work --------------------------------------------------------------

void examine_mapped(Host &host) {
  std::vector<Window> windows(host.pending.mapped.begin(), host.pending.mapped.end());
  host.pending.mapped.clear();
  if (!host.icons.available) {
    return;
  }
  for (Window window : desktop_typed(host.display, host.atoms, windows)) {
    examine_window(host, window);
  }
}

void follow_mirror_places(Host &host) {
  // A restack alone (a click raised the desktop's frame) leaves D's picture as it is:
  // clearing D would cut away the crowds for nothing.
  host.pending.background = mirrors_moved(host) || host.pending.background;
}

void follow_wallpaper(Host &host) {
  host.pending.background = false; // shown with the new wallpaper
  update_background(host);
}

struct Step {
  // Whether the step is asked for, the request taken (its flag cleared) when it is.
  bool (*take)(Pending &pending);
  void (*run)(Host &host);
};

// What the events of one drained queue asked for, each done once, in this order: a step
// may ask for the steps after it, never for one before it.
const Step steps[] = {
    // New clients: mirrors desktop windows among them. May ask for window_manager and
    // background.
    {[](Pending &p) { return std::exchange(p.clients, false); }, find_icon_desktops},
    // Windows just mapped, looked at the same way. May ask for the same.
    {[](Pending &p) { return !p.mapped.empty(); }, examine_mapped},
    // Stacking anew for the window manager that runs now, or for the icon desktops that
    // came or went. May ask for lowest and above_desktop.
    {[](Pending &p) { return std::exchange(p.window_manager, false); }, apply_stacking},
    // Where the mirrored windows are. May ask for background.
    {[](Pending &p) { return std::exchange(p.mirror_places, false); }, follow_mirror_places},
    // The wallpaper copied again and shown, which answers background too.
    {[](Pending &p) { return std::exchange(p.wallpaper, false); }, follow_wallpaper},
    {[](Pending &p) { return std::exchange(p.background, false); }, show_background},
    {[](Pending &p) { return std::exchange(p.lowest, false); }, keep_lowest},
    {[](Pending &p) { return std::exchange(p.above_desktop, false); }, keep_above_desktop},
    // The parts the icon desktops drew, copied last (a background composed above already
    // holds them), and the icon layer's shape there worked out again.
    {[](Pending &p) { return std::exchange(p.damage, false); }, copy_damage},
};

// Returns whether anything was done (its round trips may have queued more events).
bool do_deferred_work(Host &host) {
  give_up_awaited_icon_desktop(host);
  bool any = false;
  for (const Step &step : steps) {
    if (step.take(host.pending)) {
      step.run(host);
      any = true;
    }
  }
  tell_why_icons_are_under(host); // when the icons have been under the scene for a while
  return any;
}

// The earliest moment one of the loop's waits runs out.
TimePoint next_deadline(const Host &host) {
  return std::min({host.icons.layer.tell_at, host.icons.awaited_until, course_deadline(host)});
}

} // namespace

bool set_up(Host &host, const Options &options) {
  host.child.program = find_program();
  if (host.child.program.empty()) {
    fprintf(stderr, "xpursuit-desktop: cannot find xpursuit beside this program or in %s\n",
            XPURSUIT_PROGRAM_DIR);
    return false;
  }
  host.connection = open_display(options);
  host.display = host.connection.get();
  if (host.display == nullptr) {
    return false;
  }
  stop_on_fatal_error(&host.child);
  fcntl(ConnectionNumber(host.display), F_SETFD, FD_CLOEXEC);
  host.screen = DefaultScreen(host.display);
  host.root = RootWindow(host.display, host.screen);
  host.width = DisplayWidth(host.display, host.screen);
  host.height = DisplayHeight(host.display, host.screen);
  host.atoms = intern_atoms(host.display, host.screen);
  if (!claim_or_refuse(host)) {
    return false;
  }
  const char *saver_window = getenv("XSCREENSAVER_WINDOW");
  if (saver_window != nullptr) {
    if (!take_saver_window(host, saver_window)) {
      return false;
    }
    XSelectInput(host.display, host.root, PropertyChangeMask);
  } else {
    host.own.solid_pixel =
        background_pixel(host.display, host.screen, DefaultColormap(host.display, host.screen));
    query_mirror_extensions(host);
    // An icon desktop that runs already: D's first map goes directly above it.
    find_icon_desktops(host);
    choose_stacking(host);
    create_drawing_window(host);
    update_background(host);
    host.pending.window_manager = host.pending.background = false; // done just now
    host.own.target = host.own.drawing.get();
  }
  name_target(host);
  lower_holder(host);
  select_screen_changes(host);
  if (host.own.saver) {
    start_scene(host);
    return !has_ended(host);
  }
  show_drawing_window(host);
  await_map(host, map_patience);
  return true;
}

int run(Host &host) {
  while (!has_ended(host)) {
    // What has come, read once: a client that floods the root with windows never keeps
    // the loop from its work and its signals, and the queue holds no more than came during
    // one turn of the loop. What the events ask for is gathered in pending, not queued.
    for (int n = XEventsQueued(host.display, QueuedAfterReading); n > 0 && !has_ended(host); --n) {
      XEvent event;
      XNextEvent(host.display, &event);
      handle_event(host, event);
    }
    if (has_ended(host)) {
      break;
    }
    follow_course_deadlines(host);
    // Work done or events left: look at the signals without waiting, and go on.
    bool busy = do_deferred_work(host) || XQLength(host.display) > 0;
    XFlush(host.display);
    pollfd fds[3] = {{ConnectionNumber(host.display), POLLIN, 0},
                     {host.signal_fd.get(), POLLIN, 0},
                     {host.gnome ? gnome::settings_fd(*host.gnome) : -1, POLLIN, 0}};
    if (poll(fds, 3, busy ? 0 : poll_timeout_until(next_deadline(host))) < 0 && errno != EINTR) {
      fprintf(stderr, "xpursuit-desktop: poll: %s\n", strerror(errno));
      return 1;
    }
    if (fds[1].revents & POLLIN) {
      follow_signals(host);
    }
    if ((fds[2].revents & POLLIN) && gnome::settings_changed(*host.gnome)) {
      host.pending.wallpaper = true;
    }
  }
  return std::get<course::Ended>(host.course).exit_status;
}

int x11_main(const Options &options) {
  switch (options.action) {
  case Action::stop:
    return stop_running_host(options);
  case Action::needed:
    return report_whether_needed(options);
  default:
    break;
  }
  Host host;
  // First, before anything slow: a stop signal from now on is read in the loop, and ends
  // the host with status 0.
  host.signal_fd = Fd(open_signal_fd());
  if (!host.signal_fd) {
    perror("xpursuit-desktop: signalfd");
    return 1;
  }
  if (!read_wallpaper_option(options.wallpaper_file, host.picture)) {
    return 1;
  }
  if (host.picture.file.empty()) {
    // After the signals are blocked: the threads GSettings starts inherit the mask, so the
    // stop signals still reach the signalfd. --wallpaper's picture wins over GNOME's.
    host.gnome = gnome::open_settings();
  }
  if (!set_up(host, options)) {
    return 1; // the record's end frees what was made
  }
  return run(host);
}

} // namespace desktop::x11
