// SPDX-License-Identifier: MIT
// A host seen from outside: found through its holder's properties, checked, asked to stop.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/x11/host.h"

namespace {

constexpr auto stop_patience = std::chrono::seconds(10);

std::string client_machine(Display *display, Window window) {
  XTextProperty text = {};
  std::string machine;
  if (XGetWMClientMachine(display, window, &text) != 0 && text.value != nullptr) {
    if (text.encoding == XA_STRING && text.format == 8) {
      machine.assign(reinterpret_cast<const char *>(text.value), text.nitems);
    }
    XFree(text.value);
  }
  return machine;
}

// Waits until `holder` is destroyed; the host destroys it last, after xpursuit has ended
// and cleared its window.
bool wait_for_holder_gone(Display *display, Window holder) {
  auto deadline = std::chrono::steady_clock::now() + stop_patience;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == DestroyNotify && event.xdestroywindow.window == holder) {
        return true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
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
            static_cast<int>(running.pid), static_cast<int>(stop_patience.count()));
    return 1;
  }
  return 0;
}

} // namespace

bool find_running_host(Display *display, RunningHost &found) {
  Atom pid_atom = XInternAtom(display, "_XPURSUIT_DESKTOP_PID", True);
  if (pid_atom == None) {
    return false; // no host ever ran on this server
  }
  for (Window child : children_of(display, DefaultRootWindow(display))) {
    unsigned long pid = 0;
    ForeignScope scope(display); // another client's child of the root, which may be gone
    bool has_pid = read_cardinal(display, child, pid_atom, XA_CARDINAL, pid);
    std::string machine = has_pid ? client_machine(display, child) : std::string();
    if (has_pid && !scope.vanished()) {
      found = {child, static_cast<pid_t>(pid), machine};
      return true;
    }
  }
  return false;
}

int stop_running_host(const Options &options) {
  Display *display = open_display(options);
  if (display == nullptr) {
    return 1;
  }
  const char *shown = DisplayString(display);
  RunningHost running;
  int status = 1;
  if (!find_running_host(display, running)) {
    fprintf(stderr, "xpursuit-desktop: no xpursuit-desktop is running on display %s\n", shown);
  } else {
    status = stop_checked_host(display, shown, running);
  }
  XCloseDisplay(display);
  return status;
}
