// SPDX-License-Identifier: MIT
// The Wayland back end's start-up, its one event loop and its clean-up; its entry,
// wayland_main.
//
// Start-up: the wallpaper decoded, the compositor's globals (layer shell or refusal), the
// display's lock, and a layer surface on the first output. Its first configure gives the
// size: Xvfb is started at it, its framebuffer becomes the surface's buffer, and xpursuit
// starts there. Then each frame: what xpursuit drew (Damage on the private root) is
// committed as damage when the compositor's frame callback says it wants a frame. The stop:
// xpursuit first, then Xvfb, the private directory, the surface and the lock.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "desktop/wayland/host.h"
#include "desktop/wayland/wayland.h"
#include "host_settings.h"

namespace {

constexpr auto abandon_patience = std::chrono::seconds(5);

// ---- The scene --------------------------------------------------------------------

void start_scene(Host &host) {
  host.course.started = true;
  const Surface &s = host.surface;
  if (s.width <= 0 || s.height <= 0) {
    fail(host, "the compositor gave the background surface no size");
    return;
  }
  if (!start_private_server(host, s.width, s.height) || !share_framebuffer(host)) {
    host.course.failed = host.course.done = true;
    return;
  }
  commit_parts(host, {}, true);
  if (!start_xpursuit(host.child, host.server.display_name,
                      {"XAUTHORITY=" + host.server.auth_file})) {
    fprintf(stderr, "xpursuit-desktop: cannot start %s: %s\n", host.child.program.c_str(),
            strerror(errno));
    host.course.failed = host.course.done = true;
  }
}

void scene_ended(Host &host, int wait_status) {
  host.child.pid = 0;
  host.course.paused = false;
  host.course.done = true;
  if (host.course.failed) {
    return;
  }
  host.course.exit_status = exit_status_of(wait_status);
  if (!host.course.stop_requested) {
    fprintf(stderr, "xpursuit-desktop: xpursuit ended on its own (status %d)\n",
            host.course.exit_status);
    host.course.failed = true;
  }
}

void server_ended(Host &host) {
  host.server.pid = 0;
  host.server.lost = true;
  fail(host, "the private X server (Xvfb) ended");
}

void follow_signals(Host &host) {
  SignalNews news = read_signals(host.signal_fd, host.child.pid);
  if (news.stop) {
    host.course.stop_requested = true;
    resume_scene(host); // a stopped xpursuit acts on the signal once continued
    if (host.child.pid == 0) {
      host.course.done = true;
    }
  }
  for (const Reaped &reaped : news.reaped) {
    if (reaped.pid == host.child.pid && reaped.pid > 0) {
      scene_ended(host, reaped.wait_status);
    } else if (reaped.pid == host.server.pid && reaped.pid > 0) {
      server_ended(host);
    }
  }
}

// ---- The compositor's connection ----------------------------------------------------

bool compositor_usable(Host &host) {
  if (host.course.compositor_lost) {
    return false;
  }
  int error = wl_display_get_error(host.display);
  if (error == 0) {
    return true;
  }
  host.course.compositor_lost = true;
  fail(host, error == EPROTO ? "the Wayland compositor ended the connection (protocol error)"
                             : std::string("lost the Wayland compositor: ") + strerror(error));
  return false;
}

// Work the events asked for, done before the loop waits again.
void do_deferred_work(Host &host) {
  if (host.server.display != nullptr && !host.server.lost) {
    read_server_events(host); // events queued by the last round trip
  }
  if (host.course.compositor_lost || host.course.done) {
    return;
  }
  make_surface(host); // an output came while there was none
  if (host.surface.configured && !host.course.started && !host.course.stop_requested) {
    start_scene(host);
  }
  // Pacing: one commit per frame callback, holding whatever was drawn since the last one.
  if (host.course.started && host.surface.frame == nullptr && !host.server.lost &&
      (host.server.damaged || host.surface.needs_commit) && host.framebuffer.buffer != nullptr) {
    std::vector<XRectangle> parts;
    if (host.server.damaged) {
      parts = take_damaged_parts(host);
    }
    commit_parts(host, parts, false);
  }
  if (frame_overdue_in_ms(host) == 0) {
    pause_scene(host); // shown nowhere: costs nothing until the compositor wants a frame
  }
}

void wait_and_read(Host &host) {
  bool wayland = !host.course.compositor_lost;
  if (wayland) {
    while (wl_display_prepare_read(host.display) != 0) {
      wl_display_dispatch_pending(host.display);
    }
    wl_display_flush(host.display); // what doesn't fit now goes with the next flush
  }
  // While a frame is due, what xpursuit draws can't be shown anyway: its damage is read
  // when the frame comes, and the host wakes once a frame rather than at every drawing.
  bool x = host.server.display != nullptr && !host.server.lost && host.surface.frame == nullptr;
  pollfd fds[3] = {{host.signal_fd, POLLIN, 0},
                   {wayland ? wl_display_get_fd(host.display) : -1, POLLIN, 0},
                   {x ? ConnectionNumber(host.server.display) : -1, POLLIN, 0}};
  long long overdue = frame_overdue_in_ms(host);
  if (poll(fds, 3, overdue < 0 ? -1 : int(overdue)) < 0 && errno != EINTR) {
    fprintf(stderr, "xpursuit-desktop: poll: %s\n", strerror(errno));
    host.course.failed = host.course.done = true;
  }
  if (wayland) {
    if (fds[1].revents != 0) {
      wl_display_read_events(host.display);
    } else {
      wl_display_cancel_read(host.display);
    }
  }
  // Signals first: an Xvfb that ended is known as such before its connection is read.
  if (fds[0].revents & POLLIN) {
    follow_signals(host);
  }
  if (wayland && compositor_usable(host)) {
    wl_display_dispatch_pending(host.display);
    compositor_usable(host);
  }
}

void run(Host &host) {
  while (!host.course.done) {
    do_deferred_work(host);
    if (!host.course.done) {
      wait_and_read(host);
    }
  }
}

int clean_up(Host &host) {
  stop_private_server(host);
  remove_private_directory(host.server.directory);
  if (host.display != nullptr) {
    destroy_surface(host);
    unshare_framebuffer(host);
    disconnect_compositor(host);
  }
  if (host.framebuffer.fd >= 0) {
    close(host.framebuffer.fd);
  }
  release_lock(host);
  return host.course.failed && host.course.exit_status == 0 ? 1 : host.course.exit_status;
}

} // namespace

void pause_scene(Host &host) {
  if (host.child.pid > 0 && !host.course.paused && !host.child.stopping) {
    kill(host.child.pid, SIGSTOP);
    host.course.paused = true;
  }
}

void resume_scene(Host &host) {
  if (host.child.pid > 0 && host.course.paused) {
    kill(host.child.pid, SIGCONT);
    host.course.paused = false;
  }
}

void end_scene(Host &host) {
  stop_child(host.child);
  resume_scene(host);
  if (host.child.pid == 0) {
    host.course.done = true;
  }
}

void fail(Host &host, const std::string &why) {
  if (!host.course.failed) {
    fprintf(stderr, "xpursuit-desktop: %s\n", why.c_str());
  }
  host.course.failed = true;
  end_scene(host);
}

void abandon(Host &host, const std::string &why) {
  fprintf(stderr, "xpursuit-desktop: %s\n", why.c_str());
  host.server.lost = true;
  end_scene(host);
  auto deadline = std::chrono::steady_clock::now() + abandon_patience;
  while (host.child.pid > 0 && waitpid(host.child.pid, nullptr, WNOHANG) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (host.child.pid > 0) {
    kill(host.child.pid, SIGKILL);
  }
  host.child.pid = 0;
  host.course.failed = true;
  host.course.exit_status = 1;
  exit(clean_up(host));
}

int wayland_main(const Options &options) {
  switch (options.action) {
  case Action::stop:
    return stop_running_host();
  case Action::needed:
    return report_needed_on_wayland();
  default:
    break;
  }
  Host host;
  host.child.program = find_program();
  if (host.child.program.empty()) {
    fprintf(stderr, "xpursuit-desktop: cannot find xpursuit beside this program or in %s\n",
            XPURSUIT_PROGRAM_DIR);
    return 1;
  }
  if (!read_wallpaper_option(options.wallpaper_file, host.wallpaper)) {
    return 1;
  }
  host.signal_fd = open_signal_fd();
  if (host.signal_fd < 0) {
    perror("xpursuit-desktop: signalfd");
    return 1;
  }
  if (!connect_compositor(host) || !take_lock(host)) {
    host.course.exit_status = 1;
    return clean_up(host);
  }
  make_surface(host);
  run(host);
  return clean_up(host);
}
