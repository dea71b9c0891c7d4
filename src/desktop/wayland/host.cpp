// SPDX-License-Identifier: MIT
// The Wayland back end's start-up, its one event loop and its stop; its entry,
// wayland_main.
//
// Start-up: the stop signals blocked and read through a signalfd from the first step, so
// that a stop is served at every wait from then on; the wallpaper decoded; the display's
// lock, before anything that can wait on another process; the compositor's globals (layer
// shell or refusal), every round trip bounded; and a layer surface on every output. Once
// every surface has its size and the outputs their places, and nothing has changed for a
// moment, the chases are planned: one over the layout (or one per output), each a private
// scene of its size whose framebuffer the surfaces show. Each frame: when the compositor's
// frame callback says a surface wants a frame, what xpursuit drew (the rectangles the
// private server reported) is committed on every surface that shows it. An output that
// comes, goes or changes has the chases planned again: a chase whose size is still right
// stays, the others end and start anew at the new size. The stop: every xpursuit first
// (killed, and Xvfb with it, after a patience), then the private scenes, the surfaces and
// the lock.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "desktop/signals.h"
#include "desktop/xpursuit_child.h"
#include "desktop/wayland/host.h"
#include "desktop/wayland/wayland.h"
#include "host_settings.h"

namespace desktop::wayland {

namespace {

namespace ps = desktop::private_scene;

// Outputs come and change in bursts (a monitor plugged in, a scale set: several events
// each); the chases are planned once none has come for this long.
constexpr auto settle = milliseconds(200);
// A compositor that doesn't answer a round trip within this long is given up.
constexpr auto compositor_patience = std::chrono::seconds(5);
// One screen over the layout may be this many times the outputs' own area (the gaps
// between outputs placed a little apart), and no wider or higher than X's coordinates go;
// past either, each output plays a scene of its own.
constexpr long long most_box_multiple = 2;
constexpr int most_coordinate = 32767;
// The last round trip, that the surfaces are gone before the lock is.
constexpr auto goodbye_patience = std::chrono::seconds(3);

void follow_signals(Host &host, const SignalNews &news);

// Serves the stop signals during a wait below the loop: whether to give the wait up.
ps::Interrupt interrupt_of(Host &host) {
  return {host.signal_fd.get(), [&host] {
            follow_signals(host, read_signals(host.signal_fd.get(), 0));
            return host.course != Course::running;
          }};
}

// ---- The chases -------------------------------------------------------------------

// A chase's xpursuit and Xvfb, added to `pids`: whose work at their end earns them time.
std::vector<pid_t> scene_pids(const Chase &chase, std::vector<pid_t> pids = {}) {
  for (pid_t pid : {chase.scene.xpursuit.pid(), chase.scene.server.pid()}) {
    if (pid > 0) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// What the layout asks for: a chase's area in the layout, and the outputs it plays on.
struct Planned {
  Rect area;
  uint32_t output_name = 0;
  std::vector<Output *> outputs;
};

// The box over the outputs' rectangles.
Rect bounding_box(const std::vector<Output *> &outputs) {
  Rect box = output_area(*outputs.front());
  for (const Output *output : outputs) {
    box = desktop::bounding_box(box, output_area(*output));
  }
  return box;
}

// Whether one screen over the outputs would be mostly gaps, or past X's coordinates.
bool too_far_apart(const std::vector<Output *> &outputs, const Rect &box) {
  long long area = 0;
  for (const Output *output : outputs) {
    Rect r = output_area(*output);
    area += (long long)r.width * r.height;
  }
  return box.width > most_coordinate || box.height > most_coordinate ||
         (long long)box.width * box.height > most_box_multiple * area;
}

std::vector<Planned> plan(Host &host) {
  std::vector<Output *> shown;
  for (Output &output : host.compositor.outputs) {
    if (output.surface.life == SurfaceLife::configured) {
      shown.push_back(&output);
    }
  }
  std::vector<Planned> planned;
  if (shown.empty()) {
    return planned;
  }
  Rect box = bounding_box(shown);
  bool apart = !host.each_output && too_far_apart(shown, box);
  if (apart && !host.told_apart) {
    fprintf(stderr,
            "xpursuit-desktop: the outputs lie far apart (one screen over them would be %dx%d): "
            "each plays a scene of its own\n",
            box.width, box.height);
    host.told_apart = true;
  }
  if (host.each_output || apart) {
    for (Output *output : shown) {
      planned.push_back({output_area(*output), output->name, {output}});
    }
  } else {
    planned.push_back({box, 0, shown});
  }
  return planned;
}

// An output's part of the chase's screen.
Rect part_of(const Planned &planned, const Output &output) {
  Rect area = output_area(output);
  return {area.x - planned.area.x, area.y - planned.area.y, area.width, area.height};
}

// The private directories, for a host that finds this one killed.
void describe(Host &host) {
  std::vector<std::string> directories;
  for (const Chase &chase : host.chases) {
    if (!chase.scene.directory.path().empty()) {
      directories.push_back(chase.scene.directory.path());
    }
  }
  describe_in_lock(host.lock, directories);
}

void fail(Host &host, const std::string &why);

bool start_chase(Host &host, Chase &chase, const Planned &planned) {
  chase.area = planned.area;
  chase.output_name = planned.output_name;
  ps::SceneRequest request = {
      planned.area.width, planned.area.height, {}, host.program, interrupt_of(host)};
  request.background.wallpaper = host.wallpaper;
  for (const Output *output : planned.outputs) {
    request.background.parts.push_back(part_of(planned, *output));
  }
  std::string error;
  if (!ps::prepare_scene(chase.scene, error)) {
    fail(host, error);
    return false;
  }
  describe(host); // a host killed from now on leaves a directory the next one clears
  switch (ps::start_scene(chase.scene, request, error)) {
  case ps::Start::interrupted:
    return false;
  case ps::Start::failed:
    fail(host, error);
    return false;
  case ps::Start::started:
    break;
  }
  if (!share_framebuffer(host.compositor, chase)) {
    fail(host, "the compositor took no pool of the private screen");
    return false;
  }
  if (host.course != Course::running) {
    ps::stop_scene(chase.scene); // the stop came while it started
  }
  return true;
}

// The surfaces that showed a chase keep their last picture until the next is shown.
void unshow(Host &host, const Chase &chase) {
  for (Output &output : host.compositor.outputs) {
    if (output.surface.shown && output.surface.shown->chase == &chase) {
      output.surface.shown.reset();
    }
  }
}

// A chase that ended for another, once its xpursuit has: its scene ends with it.
void drop_chase(Host &host, std::list<Chase>::iterator chase) {
  unshow(host, *chase);
  host.chases.erase(chase);
  describe(host);
}

bool fits(const Chase &chase, const Planned &planned) {
  return chase.fate == Fate::planned && chase.output_name == planned.output_name &&
         chase.area.width == planned.area.width && chase.area.height == planned.area.height;
}

// Brings the chases and surfaces to the layout: a chase whose size is no longer planned
// ends, and the planned ones start once those have gone (so that at most one Xvfb and one
// xpursuit play each), then every surface shows its part anew.
void follow_layout(Host &host) {
  std::vector<Planned> planned = plan(host);
  for (Chase &chase : host.chases) {
    if (std::none_of(planned.begin(), planned.end(),
                     [&](const Planned &p) { return fits(chase, p); })) {
      if (chase.fate != Fate::retired) {
        chase.fate = Fate::retired;
        chase.retired_end = watch_end(scene_pids(chase));
      }
      ps::stop_scene(chase.scene);
    }
  }
  if (std::any_of(host.chases.begin(), host.chases.end(),
                  [](const Chase &chase) { return chase.fate == Fate::retired; })) {
    return; // their end plans again
  }
  for (const Planned &p : planned) {
    auto found = std::find_if(host.chases.begin(), host.chases.end(),
                              [&](const Chase &chase) { return fits(chase, p); });
    Chase *chase = found != host.chases.end() ? &*found : nullptr;
    if (chase == nullptr) {
      chase = &host.chases.emplace_back();
      if (!start_chase(host, *chase, p)) {
        return;
      }
    }
    chase->area = p.area; // the same size, perhaps elsewhere in the layout
    for (Output *output : p.outputs) {
      if (!show_scene(host.compositor, *output, *chase, part_of(p, *output))) {
        fail(host, "an output could not show the scene");
        return;
      }
    }
  }
}

// Asks every xpursuit to end; they are killed once the patience is over.
void end_chases(Host &host) {
  for (Chase &chase : host.chases) {
    ps::stop_scene(chase.scene);
  }
  if (host.stop_end.look_at == never) {
    std::vector<pid_t> pids;
    for (const Chase &chase : host.chases) {
      pids = scene_pids(chase, std::move(pids));
    }
    host.stop_end = watch_end(pids);
  }
}

void fail(Host &host, const std::string &why) {
  if (host.course != Course::failing) {
    fprintf(stderr, "xpursuit-desktop: %s\n", why.c_str());
  }
  host.course = Course::failing;
  end_chases(host);
}

void chase_ended(Host &host, std::list<Chase>::iterator chase, int wait_status) {
  int status = exit_status_of(wait_status);
  // A stop signal that reached xpursuit before its handlers were in place ended it at
  // once: the stop it asked for.
  if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGTERM) {
    status = 0;
  }
  switch (host.course) {
  case Course::running:
    if (chase->fate == Fate::planned) {
      fail(host, "xpursuit ended on its own (status " + std::to_string(status) + ")");
    }
    break;
  case Course::stopping:
    host.exit_status = std::max(host.exit_status, status);
    break;
  case Course::failing:
    break;
  }
  if (chase->fate == Fate::retired && host.course == Course::running) {
    drop_chase(host, chase);
    host.settled = Clock::now(); // the chases that waited for it start now
  }
}

void follow_signals(Host &host, const SignalNews &news) {
  if (news.stop && host.course == Course::running) {
    host.course = Course::stopping;
    end_chases(host);
  }
  for (const Reaped &reaped : news.reaped) {
    for (auto chase = host.chases.begin(); chase != host.chases.end(); ++chase) {
      ps::Reaped which = ps::scene_reaped(chase->scene, reaped.pid);
      if (which == ps::Reaped::xpursuit) {
        chase_ended(host, chase, reaped.wait_status);
        break;
      }
      if (which == ps::Reaped::server) {
        fail(host, "the private X server (Xvfb) ended");
        break;
      }
    }
  }
}

bool xpursuit_ended(const Chase &chase) {
  return chase.scene.play == ps::Play::ended || chase.scene.play == ps::Play::starting;
}

bool done(const Host &host) {
  return host.course != Course::running &&
         std::all_of(host.chases.begin(), host.chases.end(), xpursuit_ended);
}

// A retired chase's xpursuit out of patience is killed, as a stuck one would keep the
// chases planned for the new layout waiting for ever; the stop's patience over, what still
// plays is killed. An xpursuit still at work at its end (and its Xvfb, which it may be
// waiting on) is given more time, up to the longest end.
void escalate(Host &host) {
  TimePoint now = Clock::now();
  for (Chase &chase : host.chases) {
    if (chase.fate != Fate::retired || now < chase.retired_end.look_at || xpursuit_ended(chase)) {
      continue;
    }
    EndVerdict verdict = look_at_end(chase.retired_end, scene_pids(chase));
    if (verdict != EndVerdict::waiting) {
      fprintf(stderr, "xpursuit-desktop: xpursuit %s after making way for a new layout: killed\n",
              end_patience_text(verdict).c_str());
      ps::kill_xpursuit(chase.scene);
      chase.retired_end = EndWatch();
    }
  }
  if (now < host.stop_end.look_at) {
    return;
  }
  std::vector<pid_t> pids;
  for (const Chase &chase : host.chases) {
    if (!xpursuit_ended(chase)) {
      pids = scene_pids(chase, std::move(pids));
    }
  }
  if (pids.empty()) {
    host.stop_end = EndWatch();
    return;
  }
  EndVerdict verdict = look_at_end(host.stop_end, pids);
  if (verdict == EndVerdict::waiting) {
    return;
  }
  host.stop_end = EndWatch();
  for (Chase &chase : host.chases) {
    if (!xpursuit_ended(chase)) {
      ps::kill_scene(chase.scene);
    }
  }
  fail(host, "xpursuit " + end_patience_text(verdict) +
                 " after the stop: it and its X server were killed");
}

// ---- The compositor and the private servers in the loop -----------------------------

void check_compositor(Host &host) {
  Compositor &compositor = host.compositor;
  int error = wl_display_get_error(compositor.display.get());
  if (compositor.link == Link::lost || error == 0) {
    return;
  }
  compositor.link = Link::lost;
  fail(host, error == EPROTO ? "the Wayland compositor ended the connection (protocol error)"
                             : std::string("lost the Wayland compositor: ") + strerror(error));
}

// Whether a chase's surfaces are all overdue: the compositor shows it nowhere.
bool unseen(const Host &host, const Chase &chase) {
  bool any = false;
  TimePoint now = Clock::now();
  for (const Output &output : host.compositor.outputs) {
    const Surface &s = output.surface;
    if (s.shown && s.shown->chase == &chase) {
      any = true;
      if (frame_overdue_at(s) > now) {
        return false;
      }
    }
  }
  return any;
}

// Whether a chase's drawing is worth reading now: while every surface that shows it waits
// for a frame, what xpursuit draws can't be shown anyway; its rectangles are read when a
// frame comes, and the host wakes once a frame rather than at every drawing.
bool wants_drawing(const Host &host, const Chase &chase) {
  for (const Output &output : host.compositor.outputs) {
    const Surface &s = output.surface;
    if (s.shown && s.shown->chase == &chase && std::holds_alternative<Ready>(s.pacing)) {
      return true;
    }
  }
  return false;
}

// Whether the connection has something to read, without waiting: a frame callback that
// came while xpursuit drew finds the drawing there, and the host wakes once for both.
bool readable_now(int fd) {
  pollfd readable = {fd, POLLIN, 0};
  return poll(&readable, 1, 0) > 0;
}

// Work the events asked for, done before the loop waits again.
void do_deferred_work(Host &host, const std::vector<const Chase *> &drawn) {
  if (host.course != Course::running) {
    return;
  }
  Compositor &compositor = host.compositor;
  make_surfaces(compositor); // outputs that came since
  if (host.settled != never && Clock::now() >= host.settled && layout_known(compositor)) {
    host.settled = never;
    follow_layout(host); // when it must wait for chases to end, their end plans again
  }
  if (host.course != Course::running) {
    return;
  }
  // Pacing: one commit per frame callback on each surface, holding whatever was drawn on
  // its part since its last one.
  for (Chase &chase : host.chases) {
    bool polled = std::find(drawn.begin(), drawn.end(), &chase) != drawn.end();
    if (chase.fate == Fate::planned &&
        (polled || (wants_drawing(host, chase) && readable_now(ps::scene_fd(chase.scene))))) {
      share_damage(compositor, chase, ps::take_damage(chase.scene));
      if (!ps::scene_failure(chase.scene).empty()) {
        fail(host, ps::scene_failure(chase.scene));
        return;
      }
    }
  }
  for (Output &output : compositor.outputs) {
    commit_surface(compositor, output);
  }
  for (Chase &chase : host.chases) {
    if (unseen(host, chase)) {
      ps::pause_scene(chase.scene); // shown nowhere: costs nothing until a frame is wanted
    } else {
      ps::resume_scene(chase.scene);
    }
  }
}

// Until when the loop may sleep: a frame overdue, the layout settled, the stop's patience.
TimePoint wake_up_at(const Host &host) {
  TimePoint at = std::min(host.settled, host.stop_end.look_at);
  for (const Chase &chase : host.chases) {
    at = std::min(at, chase.retired_end.look_at);
  }
  for (const Output &output : host.compositor.outputs) {
    const Surface &s = output.surface;
    if (s.shown && s.shown->chase->scene.play == ps::Play::playing) {
      at = std::min(at, frame_overdue_at(s));
    }
  }
  return at;
}

// Waits for the compositor, the signals and the private servers that have news; returns
// the chases whose servers have something to read.
std::vector<const Chase *> wait_and_read(Host &host) {
  Compositor &compositor = host.compositor;
  wl_display *display = compositor.display.get();
  bool wayland = compositor.link == Link::connected;
  if (wayland) {
    while (wl_display_prepare_read(display) != 0) {
      wl_display_dispatch_pending(display);
    }
    flush(compositor); // what doesn't fit now goes with the next flush
  }
  std::vector<pollfd> fds = {{host.signal_fd.get(), POLLIN, 0},
                             {wayland ? wl_display_get_fd(display) : -1, POLLIN, 0}};
  std::vector<const Chase *> watched;
  for (const Chase &chase : host.chases) {
    if (chase.fate == Fate::planned && ps::scene_fd(chase.scene) >= 0 &&
        wants_drawing(host, chase)) {
      fds.push_back({ps::scene_fd(chase.scene), POLLIN, 0});
      watched.push_back(&chase);
    }
  }
  if (poll(fds.data(), nfds_t(fds.size()), poll_timeout_until(wake_up_at(host))) < 0 &&
      errno != EINTR) {
    fail(host, std::string("poll: ") + strerror(errno));
  }
  if (wayland) {
    if (fds[1].revents != 0) {
      wl_display_read_events(display);
    } else {
      wl_display_cancel_read(display);
    }
  }
  std::vector<const Chase *> drawn;
  for (size_t i = 0; i < watched.size(); ++i) {
    if (fds[i + 2].revents != 0) {
      drawn.push_back(watched[i]);
    }
  }
  // Signals first: an Xvfb that ended is known as such before its connection is read.
  if (fds[0].revents & POLLIN) {
    follow_signals(host, read_signals(host.signal_fd.get(), 0));
    std::erase_if(drawn, [&](const Chase *chase) {
      return std::none_of(host.chases.begin(), host.chases.end(),
                          [&](const Chase &c) { return &c == chase; });
    });
  }
  if (wayland) {
    check_compositor(host);
    if (compositor.link == Link::connected) {
      wl_display_dispatch_pending(display);
      check_compositor(host);
    }
  }
  if (take_layout_news(compositor)) {
    host.settled = Clock::now() + settle;
  }
  return drawn;
}

void run(Host &host) {
  std::vector<const Chase *> drawn;
  while (!done(host)) {
    do_deferred_work(host, drawn);
    escalate(host);
    if (!done(host)) {
      drawn = wait_and_read(host);
    }
  }
}

int clean_up(Host &host) {
  for (Output &output : host.compositor.outputs) {
    output.surface.shown.reset();
  }
  host.chases.clear(); // each private scene's Xvfb ended and its directory removed
  bool answered = disconnect_compositor(host.compositor, goodbye_patience) != Wait::silent;
  release_lock(host.lock);
  bool failed = host.course == Course::failing || !answered;
  return failed && host.exit_status == 0 ? 1 : host.exit_status;
}

} // namespace

Ending wayland_main(const Options &options) {
  switch (options.action) {
  case Action::stop:
    return {stop_running_host()};
  case Action::needed:
    return {report_needed_on_wayland()};
  default:
    break;
  }
  Host host;
  host.signal_fd.reset(open_signal_fd());
  if (!host.signal_fd) {
    perror("xpursuit-desktop: signalfd");
    return {1};
  }
  host.each_output = options.each_output;
  host.program = find_program();
  if (host.program.empty()) {
    fprintf(stderr, "xpursuit-desktop: cannot find xpursuit beside this program or in %s\n",
            XPURSUIT_PROGRAM_DIR);
    return {1};
  }
  if (!read_wallpaper_option(options.wallpaper_file, host.wallpaper) || !take_lock(host.lock)) {
    return {1};
  }
  if (connect_compositor(host.compositor, compositor_patience, interrupt_of(host)) !=
      Wait::answered) {
    host.exit_status = 1;
    return {clean_up(host)};
  }
  if (host.course != Course::running) {
    return {clean_up(host)}; // a stop before the start: status 0
  }
  switch (check_globals(host.compositor)) {
  case Globals::Check::usable:
    break;
  case Globals::Check::no_layer_shell: {
    // The lock is let go first: the X back end's host holds its own, on the X server.
    bool to_xwayland = take_xwayland_route();
    host.exit_status = to_xwayland ? 0 : 1;
    int status = clean_up(host);
    return {status, to_xwayland && status == 0};
  }
  case Globals::Check::lacking:
    host.exit_status = 1;
    return {clean_up(host)};
  }
  make_surfaces(host.compositor);
  host.settled = Clock::now() + settle;
  run(host);
  return {clean_up(host)};
}

} // namespace desktop::wayland
