// SPDX-License-Identifier: MIT
// A host seen from outside: found through its holder's properties, checked, asked to stop.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/clock.h"
#include "desktop/host_process.h"
#include "desktop/x11/host.h"

namespace desktop::x11 {

namespace {

// The host's longest patience with xpursuit (scene.cpp), after which it is killed and the
// host ends, and a margin: a host that is still there by then is stuck itself.
constexpr auto host_patience =
    std::chrono::ceil<std::chrono::seconds>(longest_end) + std::chrono::seconds(10);

// The process of the client that created `window`, as the server knows it from the
// connection (X-Resource 1.2); 0 when it can't tell: no such extension, or a client that
// came over the network.
pid_t client_pid_of(Display *display, Window window) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XResQueryExtension(display, &event_base, &error_base) ||
      !XResQueryVersion(display, &major, &minor) || (major == 1 && minor < 2)) {
    return 0;
  }
  XResClientIdSpec wanted = {window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue *values = nullptr;
  pid_t pid = 0;
  if (XResQueryClientIds(display, 1, &wanted, &count, &values) == Success) {
    for (long i = 0; i < count && pid <= 0; ++i) {
      pid = XResGetClientPid(&values[i]);
    }
    XResClientIdsDestroy(count, values); // a list of lists: not one XFree
  }
  return pid > 0 ? pid : 0;
}

std::string client_machine(Display *display, Window window) {
  XTextProperty text = {};
  std::string machine;
  if (XGetWMClientMachine(display, window, &text) != 0) {
    XMemory<unsigned char> value(text.value);
    if (value != nullptr && text.encoding == XA_STRING && text.format == 8) {
      machine.assign(reinterpret_cast<const char *>(text.value), text.nitems);
    }
  }
  return machine;
}

// Waits until `holder` is destroyed; the host destroys it last, after xpursuit has ended
// and cleared its window.
bool wait_for_holder_gone(Display *display, Window holder) {
  TimePoint deadline = Clock::now() + host_patience;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == DestroyNotify && event.xdestroywindow.window == holder) {
        return true;
      }
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, poll_timeout_until(deadline));
  }
}

int stop_checked_host(Display *display, const char *shown, const RunningHost &running) {
  std::string here = machine_name();
  if (running.machine != here) {
    fprintf(stderr,
            "xpursuit-desktop: the xpursuit-desktop on display %s runs on '%s', not on this "
            "machine ('%s'): stop it there\n",
            shown, running.machine.c_str(), here.c_str());
    return 1;
  }
  if (!is_host_process(running.pid)) {
    fprintf(stderr,
            "xpursuit-desktop: process %d, named by the holder on display %s, is not an "
            "xpursuit-desktop of this user: nothing was signalled\n",
            static_cast<int>(running.pid), shown);
    return 1;
  }
  // A holder anyone could have made names any process: the server says whose it is.
  pid_t owner = client_pid_of(display, running.holder);
  if (owner != 0 && owner != running.pid) {
    fprintf(stderr,
            "xpursuit-desktop: the holder on display %s names process %d but belongs to process "
            "%d: nothing was signalled\n",
            shown, static_cast<int>(running.pid), static_cast<int>(owner));
    return 1;
  }
  // Watch the root's children before the signal, so that the holder's end can't be missed.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  if (!window_exists(display, running.holder)) {
    return 0; // it ended meanwhile
  }
  if (kill(running.pid, SIGTERM) != 0) {
    fprintf(stderr, "xpursuit-desktop: cannot signal process %d: %s\n",
            static_cast<int>(running.pid), strerror(errno));
    return 1;
  }
  if (!wait_for_holder_gone(display, running.holder)) {
    fprintf(stderr, "xpursuit-desktop: process %d did not stop within %d s\n",
            static_cast<int>(running.pid), static_cast<int>(host_patience.count()));
    return 1;
  }
  return 0;
}

} // namespace

bool find_running_host(Display *display, RunningHost &found) {
  std::string selection = host_selection_name(DefaultScreen(display));
  Atom names[2] = {None, None};
  char *wanted[2] = {selection.data(), const_cast<char *>("_XPURSUIT_DESKTOP_PID")};
  // Atoms no client has interned yet: no host ever ran on this server.
  if (XInternAtoms(display, wanted, 2, True, names) == 0 || names[0] == None || names[1] == None) {
    return false;
  }
  Window holder = XGetSelectionOwner(display, names[0]);
  if (holder == None) {
    return false;
  }
  unsigned long pid = 0, target = None;
  ForeignScope scope(display); // the host may end meanwhile
  bool has_pid = read_cardinal(display, holder, names[1], XA_CARDINAL, pid);
  std::string machine = has_pid ? client_machine(display, holder) : std::string();
  Atom vroot = XInternAtom(display, "__SWM_VROOT", True);
  if (has_pid && vroot != None) {
    read_cardinal(display, holder, vroot, XA_WINDOW, target);
  }
  if (!has_pid || scope.vanished()) {
    return false;
  }
  found = {holder, static_cast<pid_t>(pid), machine, target};
  return true;
}

int stop_running_host(const Options &options) {
  Connection display = open_display(options);
  if (display == nullptr) {
    return 1;
  }
  const char *shown = DisplayString(display.get());
  RunningHost running;
  if (!find_running_host(display.get(), running)) {
    fprintf(stderr, "xpursuit-desktop: no xpursuit-desktop is running on display %s\n", shown);
    return 1;
  }
  return stop_checked_host(display.get(), shown, running);
}

} // namespace desktop::x11
