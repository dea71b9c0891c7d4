// SPDX-License-Identifier: MIT
// xpursuit on the target: its start once D is mapped, its restart on a new screen size, its
// stop (with SIGKILL once its patience is over), and the host's end with it.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "desktop/signals.h"
#include "desktop/x11/host.h"

namespace desktop::x11 {

namespace {

void scene_ended(Host &host, int wait_status) {
  host.child.pid = 0;
  if (std::holds_alternative<course::Restarting>(host.course)) {
    if (host.own.drawing) {
      XClearWindow(host.display, host.own.drawing.get());
    }
    start_scene(host);
    return;
  }
  // A stop that reached xpursuit before it had installed its handlers ended it by the
  // signal itself: it had drawn nothing yet, and stopping is what was asked for.
  bool stopped_early = std::holds_alternative<course::Stopping>(host.course) &&
                       WIFSIGNALED(wait_status) &&
                       (WTERMSIG(wait_status) == SIGTERM || WTERMSIG(wait_status) == SIGINT);
  host.course = course::Ended{stopped_early ? 0 : exit_status_of(wait_status)};
}

// A stop signal came: xpursuit has it already (read_signals passed it on).
void stop_requested(Host &host) {
  if (host.child.pid == 0) {
    host.course = course::Ended{0}; // nothing was started, or it ended meanwhile
  } else if (!std::holds_alternative<course::Stopping>(host.course) && !has_ended(host)) {
    host.course = course::Stopping{watch_end({host.child.pid})};
  }
}

} // namespace

void await_map(Host &host, Duration patience) {
  host.course = course::AwaitingMap{Clock::now() + patience};
}

void start_scene(Host &host) {
  host.course = course::Playing{};
  // xpursuit takes the first root child naming a virtual root: make sure H is that child.
  lower_holder(host);
  XSync(host.display, False);
  if (!start_xpursuit(host.child, DisplayString(host.display))) {
    fprintf(stderr, "xpursuit-desktop: cannot start %s: %s\n", host.child.program.c_str(),
            strerror(errno));
    host.course = course::Ended{1};
  }
}

void restart_scene(Host &host) {
  if (host.child.pid > 0 && std::holds_alternative<course::Playing>(host.course)) {
    host.course = course::Restarting{watch_end({host.child.pid})};
    stop_child(host.child);
  }
}

void stop_scene(Host &host) {
  stop_child(host.child);
  stop_requested(host);
}

void follow_signals(Host &host) {
  SignalNews news = read_signals(host.signal_fd.get(), host.child.pid);
  if (news.stop) {
    stop_requested(host);
  }
  for (const Reaped &reaped : news.reaped) {
    if (reaped.pid == host.child.pid && reaped.pid > 0) {
      scene_ended(host, reaped.wait_status);
    }
  }
}

void follow_course_deadlines(Host &host) {
  TimePoint now = Clock::now();
  if (auto *awaiting = std::get_if<course::AwaitingMap>(&host.course)) {
    if (now >= awaiting->start_by) {
      start_scene(host); // no window manager mapped D in time: xpursuit starts anyway
    }
    return;
  }
  // A stopped (SIGSTOP) or stuck xpursuit would keep the host, and the --stop waiting for
  // it, for ever; one at work at its end is given time. Its end comes through SIGCHLD, as
  // any other.
  EndWatch *end = nullptr;
  if (auto *restarting = std::get_if<course::Restarting>(&host.course)) {
    end = &restarting->end;
  } else if (auto *stopping = std::get_if<course::Stopping>(&host.course)) {
    end = &stopping->end;
  }
  if (end == nullptr || now < end->look_at) {
    return;
  }
  EndVerdict verdict = look_at_end(*end, {host.child.pid});
  if (verdict != EndVerdict::waiting) {
    *end = EndWatch();
    fprintf(stderr, "xpursuit-desktop: xpursuit (process %d) %s after its stop: killed\n",
            int(host.child.pid), end_patience_text(verdict).c_str());
    kill_child(host.child);
  }
}

TimePoint course_deadline(const Host &host) {
  if (auto *awaiting = std::get_if<course::AwaitingMap>(&host.course)) {
    return awaiting->start_by;
  }
  if (auto *restarting = std::get_if<course::Restarting>(&host.course)) {
    return restarting->end.look_at;
  }
  if (auto *stopping = std::get_if<course::Stopping>(&host.course)) {
    return stopping->end.look_at;
  }
  return never;
}

bool has_ended(const Host &host) {
  return std::holds_alternative<course::Ended>(host.course);
}

} // namespace desktop::x11
