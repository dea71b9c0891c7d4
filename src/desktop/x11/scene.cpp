// SPDX-License-Identifier: MIT
// xpursuit on the target: its start once D is mapped, its restart on a new screen size, and
// the host's end with it.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "desktop/x11/host.h"

namespace {

void scene_ended(Host &host, int wait_status) {
  host.child.pid = 0;
  if (host.course.restart && !host.course.stop_requested) {
    host.course.restart = false;
    if (host.own.drawing != None) {
      XClearWindow(host.display, host.own.drawing);
    }
    start_scene(host);
    return;
  }
  // A stop that reached xpursuit before it had installed its handlers ended it by the
  // signal itself: it had drawn nothing yet, and stopping is what was asked for.
  bool stopped_early = host.course.stop_requested && WIFSIGNALED(wait_status) &&
                       (WTERMSIG(wait_status) == SIGTERM || WTERMSIG(wait_status) == SIGINT);
  host.course.exit_status = stopped_early ? 0 : exit_status_of(wait_status);
  host.course.done = true;
}

} // namespace

void start_scene(Host &host) {
  host.course.start_when_mapped = false;
  // xpursuit takes the first root child naming a virtual root: make sure H is that child.
  lower_holder(host);
  XSync(host.display, False);
  if (!start_xpursuit(host.child, DisplayString(host.display))) {
    fprintf(stderr, "xpursuit-desktop: cannot start %s: %s\n", host.child.program.c_str(),
            strerror(errno));
    host.course.exit_status = 1;
    host.course.done = true;
  }
}

void restart_scene(Host &host) {
  if (host.child.pid > 0 && !host.course.restart) {
    host.course.restart = true;
    stop_child(host.child);
  }
}

void read_signals(Host &host) {
  SignalNews news = read_signals(host.signal_fd, host.child.pid);
  if (news.stop) {
    host.course.stop_requested = true;
    if (host.child.pid == 0) {
      host.course.done = true;
    }
  }
  for (const Reaped &reaped : news.reaped) {
    if (reaped.pid == host.child.pid && reaped.pid > 0) {
      scene_ended(host, reaped.wait_status);
    }
  }
}
