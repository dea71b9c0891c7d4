// SPDX-License-Identifier: MIT
// The Wayland back end's start-up, its one event loop and its clean-up; its entry,
// wayland_main.
//
// Start-up: the wallpaper decoded, the compositor's globals (layer shell or refusal), the
// display's lock, and a layer surface on every output. Once every surface has its size
// and the outputs their places, and nothing has changed for a moment, the scenes are
// planned: one over the layout's bounding box (or one per output), each an Xvfb of its size
// whose framebuffer the surfaces show, and xpursuit on it. Each frame: what xpursuit drew
// (Damage on the private root) is committed on every surface that shows it, when the
// compositor's frame callback for that surface says it wants a frame. An output that comes,
// goes or changes has the scenes planned again: a scene whose size is still right stays,
// the others end and start anew at the new size. The stop: every xpursuit first, then the
// Xvfbs, the private directories, the surfaces and the lock.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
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
// Outputs come and change in bursts (a monitor plugged in, a scale set: several events
// each); the scenes are planned once none has come for this long.
constexpr long long settle_ms = 200;

// ---- The scenes -------------------------------------------------------------------

// What the layout asks for: a scene's area in the layout, and the outputs it plays on.
struct Planned {
  Area area;
  uint32_t output_name = 0;
  std::vector<Output *> outputs;
};

std::vector<Planned> plan(Host &host) {
  std::vector<Output *> shown;
  for (Output &output : host.outputs) {
    if (!output.surface.closed && output.surface.configured) {
      shown.push_back(&output);
    }
  }
  std::vector<Planned> planned;
  if (host.each_output) {
    for (Output *output : shown) {
      planned.push_back({output_area(*output), output->name, {output}});
    }
  } else if (!shown.empty()) {
    Area box = output_area(*shown.front());
    for (Output *output : shown) {
      Area area = output_area(*output);
      int right = std::max(box.x + box.width, area.x + area.width);
      int bottom = std::max(box.y + box.height, area.y + area.height);
      box.x = std::min(box.x, area.x);
      box.y = std::min(box.y, area.y);
      box.width = right - box.x;
      box.height = bottom - box.y;
    }
    planned.push_back({box, 0, shown});
  }
  return planned;
}

// The outputs' parts of the scene's screen.
std::vector<Area> parts_of(const Planned &planned) {
  std::vector<Area> parts;
  for (const Output *output : planned.outputs) {
    Area area = output_area(*output);
    parts.push_back({area.x - planned.area.x, area.y - planned.area.y, area.width, area.height});
  }
  return parts;
}

bool start_scene(Host &host, Scene &scene, const Planned &planned) {
  scene.area = planned.area;
  scene.output_name = planned.output_name;
  scene.child.program = host.program;
  if (!start_private_server(host, scene, parts_of(planned)) || !share_framebuffer(host, scene)) {
    return false;
  }
  if (!start_xpursuit(scene.child, scene.server.display_name,
                      {"XAUTHORITY=" + scene.server.auth_file})) {
    fprintf(stderr, "xpursuit-desktop: cannot start %s: %s\n", scene.child.program.c_str(),
            strerror(errno));
    return false;
  }
  return true;
}

// Asks a scene's xpursuit to stop; the scene goes once it has ended.
void retire(Scene &scene) {
  scene.retiring = true;
  stop_child(scene.child);
  resume_scene(scene);
}

// What a scene owned, once its xpursuit has ended: the surfaces that showed it keep their
// last picture until the next scene is shown.
void drop_scene(Host &host, std::list<Scene>::iterator scene) {
  for (Output &output : host.outputs) {
    if (output.surface.scene == &*scene) {
      drop_buffer(output.surface);
    }
  }
  stop_private_server(scene->server);
  unshare_framebuffer(*scene);
  remove_private_directory(scene->server.directory);
  host.scenes.erase(scene);
  describe_in_lock(host);
}

// The scene planned for an area, if one plays there at that size.
Scene *scene_for(Host &host, const Planned &planned) {
  for (Scene &scene : host.scenes) {
    if (!scene.retiring && scene.output_name == planned.output_name &&
        scene.area.width == planned.area.width && scene.area.height == planned.area.height) {
      return &scene;
    }
  }
  return nullptr;
}

// Brings the scenes and surfaces to the layout: a scene whose size is no longer planned ends,
// and the planned ones start once those have gone (so that at most one Xvfb and one xpursuit
// play each scene); then every surface shows its part anew.
void follow_layout(Host &host) {
  std::vector<Planned> planned = plan(host);
  for (Scene &scene : host.scenes) {
    bool kept = std::any_of(planned.begin(), planned.end(), [&](const Planned &p) {
      return scene.output_name == p.output_name && scene.area.width == p.area.width &&
             scene.area.height == p.area.height;
    });
    if (!kept && !scene.retiring) {
      retire(scene);
    }
  }
  if (std::any_of(host.scenes.begin(), host.scenes.end(),
                  [](const Scene &scene) { return scene.retiring; })) {
    return;
  }
  for (const Planned &p : planned) {
    Scene *scene = scene_for(host, p);
    if (scene == nullptr) {
      scene = &host.scenes.emplace_back();
      if (!start_scene(host, *scene, p)) {
        fail(host, "the scene could not start");
        return;
      }
    }
    scene->area = p.area; // the same size, perhaps elsewhere in the layout
    for (Output *output : p.outputs) {
      Area area = output_area(*output);
      area.x -= p.area.x;
      area.y -= p.area.y;
      if (!show_scene(host, *output, *scene, area)) {
        fail(host, "an output could not show the scene");
        return;
      }
    }
  }
}

void scene_ended(Host &host, std::list<Scene>::iterator scene, int wait_status) {
  scene->child.pid = 0;
  scene->paused = false;
  bool expected = scene->retiring || host.course.stop_requested || host.course.failed;
  if (host.course.stop_requested && !host.course.failed) {
    host.course.exit_status = std::max(host.course.exit_status, exit_status_of(wait_status));
  }
  if (!expected) {
    fprintf(stderr, "xpursuit-desktop: xpursuit ended on its own (status %d)\n",
            exit_status_of(wait_status));
    host.course.failed = true;
    end_scenes(host);
  }
  if (scene->retiring) {
    drop_scene(host, scene);
    host.layout_changed_ms = 0; // the scenes that waited for it start now
  }
}

bool every_scene_ended(const Host &host) {
  return std::all_of(host.scenes.begin(), host.scenes.end(),
                     [](const Scene &scene) { return scene.child.pid == 0; });
}

void follow_signals(Host &host) {
  SignalNews news = read_signals(host.signal_fd, 0);
  if (news.stop) {
    host.course.stop_requested = true;
    end_scenes(host);
  }
  for (const Reaped &reaped : news.reaped) {
    for (auto scene = host.scenes.begin(); scene != host.scenes.end(); ++scene) {
      if (reaped.pid == scene->child.pid) {
        scene_ended(host, scene, reaped.wait_status);
        break;
      }
      if (reaped.pid == scene->server.pid) {
        scene->server.pid = 0;
        scene->server.lost = true;
        fail(host, "the private X server (Xvfb) ended");
        break;
      }
    }
  }
  if ((host.course.stop_requested || host.course.failed) && every_scene_ended(host)) {
    host.course.done = true;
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

bool settling(const Host &host) {
  return host.layout_changed_ms >= 0;
}

long long settled_in_ms(const Host &host) {
  return std::max(0LL, host.layout_changed_ms + settle_ms - now_ms());
}

// Whether a scene's surfaces are all overdue: the compositor shows it nowhere.
bool unseen(const Host &host, const Scene &scene) {
  bool any = false;
  for (const Output &output : host.outputs) {
    if (output.surface.scene == &scene) {
      any = true;
      if (frame_overdue_in_ms(output.surface) != 0) {
        return false;
      }
    }
  }
  return any;
}

// Work the events asked for, done before the loop waits again.
void do_deferred_work(Host &host) {
  for (Scene &scene : host.scenes) {
    if (scene.server.display != nullptr && !scene.server.lost) {
      read_server_events(scene.server); // events queued by the last round trip
    }
  }
  if (host.course.compositor_lost || host.course.done || host.course.stop_requested ||
      host.course.failed) {
    return;
  }
  make_surfaces(host); // outputs that came since
  if (settling(host) && settled_in_ms(host) == 0 && layout_known(host)) {
    follow_layout(host); // when it must wait for scenes to end, their end plans again
    host.layout_changed_ms = -1;
  }
  if (host.course.failed) {
    return;
  }
  // Pacing: one commit per frame callback on each surface, holding whatever was drawn on
  // its part since its last one.
  for (Scene &scene : host.scenes) {
    if (scene.server.damaged && !scene.server.lost && !scene.retiring) {
      share_damage(host, scene, take_damaged_parts(scene.server));
    }
  }
  for (Output &output : host.outputs) {
    commit_surface(host, output);
  }
  for (Scene &scene : host.scenes) {
    if (unseen(host, scene)) {
      pause_scene(scene); // shown nowhere: costs nothing until the compositor wants a frame
    }
  }
}

// How long the loop may sleep: until a frame is overdue, or the layout has settled.
int poll_timeout(const Host &host) {
  long long timeout = -1;
  auto sooner = [&timeout](long long ms) {
    if (ms >= 0 && (timeout < 0 || ms < timeout)) {
      timeout = ms;
    }
  };
  for (const Output &output : host.outputs) {
    const Surface &s = output.surface;
    if (s.scene != nullptr && !s.scene->paused) {
      sooner(frame_overdue_in_ms(s));
    }
  }
  if (settling(host)) {
    sooner(settled_in_ms(host));
  }
  return int(timeout);
}

// Whether a scene's drawing is worth reading now: while every surface that shows it waits
// for a frame, what xpursuit draws can't be shown anyway; its damage is read when a frame
// comes, and the host wakes once a frame rather than at every drawing.
bool wants_drawing(const Host &host, const Scene &scene) {
  if (scene.server.display == nullptr || scene.server.lost) {
    return false;
  }
  for (const Output &output : host.outputs) {
    if (output.surface.scene == &scene && output.surface.frame == nullptr) {
      return true;
    }
  }
  return false;
}

void wait_and_read(Host &host) {
  bool wayland = !host.course.compositor_lost;
  if (wayland) {
    while (wl_display_prepare_read(host.display) != 0) {
      wl_display_dispatch_pending(host.display);
    }
    wl_display_flush(host.display); // what doesn't fit now goes with the next flush
  }
  std::vector<pollfd> fds = {{host.signal_fd, POLLIN, 0},
                             {wayland ? wl_display_get_fd(host.display) : -1, POLLIN, 0}};
  for (const Scene &scene : host.scenes) {
    fds.push_back(
        {wants_drawing(host, scene) ? ConnectionNumber(scene.server.display) : -1, POLLIN, 0});
  }
  if (poll(fds.data(), nfds_t(fds.size()), poll_timeout(host)) < 0 && errno != EINTR) {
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
  for (Output &output : host.outputs) {
    drop_buffer(output.surface);
  }
  for (Scene &scene : host.scenes) {
    stop_private_server(scene.server);
    unshare_framebuffer(scene);
    remove_private_directory(scene.server.directory);
  }
  host.scenes.clear();
  if (host.display != nullptr) {
    disconnect_compositor(host);
  }
  release_lock(host);
  return host.course.failed && host.course.exit_status == 0 ? 1 : host.course.exit_status;
}

} // namespace

void pause_scene(Scene &scene) {
  if (scene.child.pid > 0 && !scene.paused && !scene.child.stopping) {
    kill(scene.child.pid, SIGSTOP);
    scene.paused = true;
  }
}

void resume_scene(Scene &scene) {
  if (scene.child.pid > 0 && scene.paused) {
    kill(scene.child.pid, SIGCONT);
    scene.paused = false;
  }
}

void end_scenes(Host &host) {
  for (Scene &scene : host.scenes) {
    stop_child(scene.child);
    resume_scene(scene); // a stopped xpursuit acts on the signal once continued
  }
  if (every_scene_ended(host)) {
    host.course.done = true;
  }
}

void fail(Host &host, const std::string &why) {
  if (!host.course.failed) {
    fprintf(stderr, "xpursuit-desktop: %s\n", why.c_str());
  }
  host.course.failed = true;
  end_scenes(host);
}

void abandon(Host &host, const std::string &why) {
  fprintf(stderr, "xpursuit-desktop: %s\n", why.c_str());
  for (Scene &scene : host.scenes) {
    scene.server.lost = true; // which one broke is not known: none is touched again
  }
  end_scenes(host);
  auto deadline = std::chrono::steady_clock::now() + abandon_patience;
  for (Scene &scene : host.scenes) {
    while (scene.child.pid > 0 && waitpid(scene.child.pid, nullptr, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (scene.child.pid > 0) {
      kill(scene.child.pid, SIGKILL);
    }
    scene.child.pid = 0;
  }
  host.course.failed = true;
  host.course.exit_status = 1;
  exit(clean_up(host));
}

void layout_changed(Host &host) {
  host.layout_changed_ms = now_ms();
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
  host.each_output = options.each_output;
  host.program = find_program();
  if (host.program.empty()) {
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
  make_surfaces(host);
  run(host);
  return clean_up(host);
}
