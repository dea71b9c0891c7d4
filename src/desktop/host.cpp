// SPDX-License-Identifier: MIT
// The host's start-up, its one event loop and its clean-up.
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "desktop/host.h"
#include "host_settings.h"

namespace {

// How long xpursuit waits for a window manager to map D before it starts anyway.
constexpr long long map_patience_ms = 3000;

long long now_ms() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// XSCREENSAVER_WINDOW as xscreensaver writes it ("0x..." hex) or in decimal.
bool parse_window_id(const char *text, Window &window) {
  if (text == nullptr || text[0] == '\0') {
    return false;
  }
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char *digits = hex ? text + 2 : text;
  if (digits[0] == '\0' || digits[0] == '-' || digits[0] == '+') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long value = strtoul(digits, &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > 0x1FFFFFFFul) { // 29-bit ids
    return false;
  }
  window = value;
  return true;
}

// The screen saver's window, named by XSCREENSAVER_WINDOW: H names it in place of a D.
bool take_saver_window(Host &host, const char *text) {
  Window window = None;
  if (!parse_window_id(text, window)) {
    fprintf(stderr, "xpursuit-desktop: XSCREENSAVER_WINDOW='%s' is not a window id\n", text);
    return false;
  }
  if (!window_exists(host.display, window)) {
    fprintf(stderr,
            "xpursuit-desktop: XSCREENSAVER_WINDOW names window 0x%lx, which does not exist on "
            "display %s\n",
            window, DisplayString(host.display));
    return false;
  }
  // Only our own interest in its end is selected: nothing on the saver's window changes.
  begin_foreign(host.display);
  XSelectInput(host.display, window, StructureNotifyMask);
  end_foreign(host.display);
  host.target = window;
  host.saver = true;
  return true;
}

bool refuse_second_host(Host &host) {
  RunningHost running;
  if (!find_running_host(host.display, running)) {
    return false;
  }
  fprintf(stderr,
          "xpursuit-desktop: already running on display %s (process %d on %s); stop it with "
          "'xpursuit-desktop --stop'\n",
          DisplayString(host.display), static_cast<int>(running.pid), running.machine.c_str());
  return true;
}

void select_screen_changes(Host &host) {
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(host.display, &event_base, &error_base)) {
    host.randr_event_base = event_base;
    XRRSelectInput(host.display, host.root, RRScreenChangeNotifyMask);
  }
}

// ---- Events -------------------------------------------------------------------

void property_changed(Host &host, const XPropertyEvent &event) {
  if (event.window != host.root) {
    return;
  }
  const Atoms &a = host.atoms;
  if (event.atom == a.xrootpmap_id || event.atom == a.esetroot_pmap_id ||
      event.atom == a.xsetroot_id) {
    host.wallpaper_changed = true;
  } else if (event.atom == a.net_supporting_wm_check || event.atom == a.net_supported) {
    host.window_manager_changed = true;
    host.clients_changed = true; // a new window manager's client list
  } else if (event.atom == a.net_client_list) {
    host.clients_changed = true;
  }
}

void window_mapped(Host &host, const XMapEvent &event) {
  if (event.window == host.drawing) {
    if (host.start_when_mapped) {
      host.start_when_mapped = false;
      if (!start_child(host)) {
        fprintf(stderr, "xpursuit-desktop: cannot start %s: %s\n", host.program.c_str(),
                strerror(errno));
        host.exit_status = 1;
        host.done = true;
      }
    }
  } else if (event.event == host.root) {
    host.check_lowest = true;
    host.to_examine.push_back(event.window); // no window manager: a desktop window perhaps
  } else if (event.event == event.window && mirror_of(host, event.window) < 0) {
    host.to_examine.push_back(event.window); // a desktop window watched until its map
  }
}

bool is_mirror_top(const Host &host, Window window) {
  for (const Mirror &mirror : host.mirrors) {
    if (mirror.top == window && window != None) {
      return true;
    }
  }
  return false;
}

void window_configured(Host &host, const XConfigureEvent &event) {
  int mirrored = mirror_of(host, event.window);
  if (event.event == event.window && mirrored >= 0) {
    host.check_mirror_places = true; // resized (the screen was) or moved in its frame
    return;
  }
  if (event.event != host.root || event.window == host.drawing || event.window == host.holder) {
    return;
  }
  // Lowest stacking: only a window restacked to the bottom, or just over the holder, can
  // have come beneath D.
  if (event.above == None || event.above == host.holder) {
    host.check_lowest = true;
  }
  // Above-desktop stacking: the desktop's frame was restacked (raised over D by a click on
  // the icons), or another window was put directly above it, under D.
  if (is_mirror_top(host, event.window) || is_mirror_top(host, event.above)) {
    host.check_above_desktop = true;
    host.check_mirror_places = host.check_mirror_places || is_mirror_top(host, event.window);
  }
}

void window_unmapped(Host &host, const XUnmapEvent &event) {
  if (event.window == host.drawing && event.event == host.drawing) {
    drawing_window_unmapped(host);
    return;
  }
  int mirrored = mirror_of(host, event.window);
  if (mirrored >= 0 && event.event == event.window) {
    end_mirror(host, mirrored, true);
  }
}

void window_reparented(Host &host, const XReparentEvent &event) {
  if (event.window == host.drawing) {
    drawing_window_reparented(host, event.parent);
  } else if (mirror_of(host, event.window) >= 0 && event.event == event.window) {
    // Its window manager was replaced: it is in another frame now.
    host.check_mirror_places = true;
    host.check_above_desktop = true;
  }
}

void window_destroyed(Host &host, const XDestroyWindowEvent &event) {
  int mirrored = mirror_of(host, event.window);
  if (mirrored >= 0 && event.event == event.window) {
    end_mirror(host, mirrored, false);
  }
  if (event.window == host.wm_check && host.wm_check != None) {
    host.wm_check = None;
    host.window_manager_changed = true; // the window manager ended
  }
  if (host.saver && event.window == host.target && host.child > 0) {
    host.stop_requested = true; // the screen saver took its window away
    kill(host.child, SIGTERM);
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
  if (host.background != None) {
    XFreePixmap(host.display, host.background); // composed anew at the new size
    host.background = None;
  }
  host.wallpaper_changed = true;
  restart_child(host);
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
    if (host.randr_event_base >= 0 && event.type == host.randr_event_base + RRScreenChangeNotify) {
      screen_changed(host, event);
    } else if (host.can_mirror && event.type == host.damage_event_base + XDamageNotify) {
      int mirrored =
          mirror_of_damage(host, reinterpret_cast<const XDamageNotifyEvent &>(event).damage);
      if (mirrored >= 0) {
        host.mirrors[size_t(mirrored)].damaged = true;
        host.damaged = true;
      }
    }
    break;
  }
}

// What the events of one drained queue asked for, each done once. Returns whether anything
// was done (it may have read more events).
bool do_deferred_work(Host &host) {
  bool any = false;
  if (host.clients_changed) {
    host.clients_changed = false;
    find_icon_desktops(host);
    any = true;
  }
  if (!host.to_examine.empty()) {
    std::vector<Window> windows = std::move(host.to_examine);
    host.to_examine.clear();
    for (Window window : windows) {
      examine_window(host, window);
    }
    any = true;
  }
  if (host.window_manager_changed) {
    host.window_manager_changed = false;
    apply_stacking(host);
    any = true;
  }
  if (host.check_mirror_places) {
    host.check_mirror_places = false;
    // A restack alone (a click raised the desktop's frame) leaves D's picture as it is:
    // clearing D would cut away the crowds for nothing.
    host.background_changed = mirrors_moved(host) || host.background_changed;
    any = true;
  }
  if (host.wallpaper_changed) {
    host.wallpaper_changed = host.background_changed = false;
    update_background(host); // shows it too
    any = true;
  } else if (host.background_changed) {
    host.background_changed = false;
    show_background(host);
    any = true;
  }
  if (host.check_lowest) {
    host.check_lowest = false;
    keep_lowest(host);
    any = true;
  }
  if (host.check_above_desktop) {
    host.check_above_desktop = false;
    keep_above_desktop(host);
    any = true;
  }
  if (host.damaged) {
    host.damaged = false;
    copy_damage(host);
    any = true;
  }
  if (host.start_when_mapped && now_ms() >= host.start_deadline_ms) {
    // No window manager mapped D in time: xpursuit starts anyway.
    XEvent mapped = {};
    mapped.xmap.window = host.drawing;
    window_mapped(host, mapped.xmap);
    any = true;
  }
  return any;
}

int poll_timeout(const Host &host) {
  if (!host.start_when_mapped) {
    return -1;
  }
  long long left = host.start_deadline_ms - now_ms();
  return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

bool set_up(Host &host, const Options &options) {
  host.program = find_program();
  if (host.program.empty()) {
    fprintf(stderr, "xpursuit-desktop: cannot find xpursuit beside this program or in %s\n",
            XPURSUIT_PROGRAM_DIR);
    return false;
  }
  host.display = open_display(options);
  if (host.display == nullptr) {
    return false;
  }
  fcntl(ConnectionNumber(host.display), F_SETFD, FD_CLOEXEC);
  install_error_handlers(host);
  host.screen = DefaultScreen(host.display);
  host.root = RootWindow(host.display, host.screen);
  host.width = DisplayWidth(host.display, host.screen);
  host.height = DisplayHeight(host.display, host.screen);
  intern_atoms(host);
  if (refuse_second_host(host)) {
    return false;
  }
  const char *saver_window = getenv("XSCREENSAVER_WINDOW");
  if (saver_window != nullptr) {
    if (!take_saver_window(host, saver_window)) {
      return false;
    }
    XSelectInput(host.display, host.root, PropertyChangeMask);
  } else {
    host.solid_pixel = solid_background(host);
    query_mirror_extensions(host);
    // An icon desktop that runs already: D's first map goes directly above it.
    find_icon_desktops(host);
    choose_stacking(host);
    create_drawing_window(host);
    update_background(host);
    host.window_manager_changed = host.background_changed = false; // done just now
    host.target = host.drawing;
  }
  create_holder(host);
  lower_holder(host);
  select_screen_changes(host);
  if (host.saver) {
    return start_child(host);
  }
  show_drawing_window(host);
  host.start_when_mapped = true;
  host.start_deadline_ms = now_ms() + map_patience_ms;
  return true;
}

void run(Host &host) {
  while (!host.done) {
    while (!host.done && XPending(host.display) > 0) {
      XEvent event;
      XNextEvent(host.display, &event);
      handle_event(host, event);
    }
    if (host.done || do_deferred_work(host)) {
      continue; // its round trips may have queued more events
    }
    XFlush(host.display);
    pollfd fds[2] = {{ConnectionNumber(host.display), POLLIN, 0}, {host.signal_fd, POLLIN, 0}};
    if (poll(fds, 2, poll_timeout(host)) < 0 && errno != EINTR) {
      fprintf(stderr, "xpursuit-desktop: poll: %s\n", strerror(errno));
      host.exit_status = 1;
      break;
    }
    if (fds[1].revents & POLLIN) {
      read_signals(host);
    }
  }
}

int clean_up(Host &host) {
  if (host.display != nullptr) {
    if (host.holder != None) {
      XDestroyWindow(host.display, host.holder);
    }
    if (host.drawing != None) {
      XDestroyWindow(host.display, host.drawing);
    }
    if (host.wallpaper != None) {
      XFreePixmap(host.display, host.wallpaper);
    }
    if (host.background != None) {
      XFreePixmap(host.display, host.background);
    }
    XCloseDisplay(host.display);
    host.display = nullptr;
  }
  return host.exit_status;
}
