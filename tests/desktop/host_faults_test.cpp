// SPDX-License-Identifier: MIT
// The host under attack: two hosts at once, forged holders and window managers, closed
// descriptors, an ignored SIGCHLD, event floods, a huge wallpaper, a killed host.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop_checks.h"
#include "support/desktop_session.h"
#include "support/patience.h"
#include "support/pixels.h"
#include "support/process.h"
#include "support/program.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

const std::string host_binary = desktop_test::host_binary();
using desktop_test::memory_kb;
using desktop_test::peak_rss_kb;
using desktop_test::plain_environment;
constexpr bool sanitized_build = XPURSUIT_TEST_SANITIZED != 0;

Atom atom(Display *display, const char *name) {
  return XInternAtom(display, name, False);
}

void set_cardinal(Display *display, Window window, const char *property, Atom type,
                  unsigned long value) {
  XChangeProperty(display, window, atom(display, property), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(&value), 1);
}

// The window the running host's holder names for xpursuit (its D or the saver's window),
// None while no host runs.
Window host_target(Display *display) {
  Window holder = XGetSelectionOwner(display, atom(display, "_XPURSUIT_DESKTOP_S0"));
  if (holder == None) {
    return None;
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  Window target = None;
  if (XGetWindowProperty(display, holder, atom(display, "__SWM_VROOT"), 0, 1, False, XA_WINDOW,
                         &type, &format, &count, &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1) {
    target = reinterpret_cast<unsigned long *>(data)[0];
  }
  if (data != nullptr) {
    XFree(data);
  }
  return target;
}

// Whether xpursuit has painted on `window`: its upper crowd, drawn first thing, shows in
// the top rows in colours of the scene's palette. Its handlers are in place from then on.
bool scene_drawn_on(Display *display, Window window) {
  XWindowAttributes attributes;
  if (window == None || XGetWindowAttributes(display, window, &attributes) == 0) {
    return false;
  }
  desktop_test::SceneColours colours = desktop_test::scene_colours(display);
  xtest::Image top = xtest::read_image(display, window, 0, 0, attributes.width, 36);
  int scene = 0;
  for (unsigned long pixel : top.pixels) {
    scene += colours.contains(pixel) ? 1 : 0;
  }
  return scene > 100;
}

// Whether what is on `window` changes while it is watched: sprites move there.
bool scene_moves_on(Display *display, Window window) {
  xtest::Image before = xtest::read_image(display, window);
  xtest::pause_for(200ms);
  xtest::Image after = xtest::read_image(display, window);
  return desktop_test::differing_pixels(before, after) > 50;
}

bool host_scene_drawn(Display *display) {
  return scene_drawn_on(display, host_target(display));
}

// The host's environment with AddressSanitizer, where a build has it, told to give freed
// memory back at once: its quarantine would otherwise grow the host by what it frees.
xtest::ProcessOptions without_quarantine(xtest::ProcessOptions options) {
  const char *asan = getenv("ASAN_OPTIONS");
  options.environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                                        (asan != nullptr ? ":" : "") +
                                        "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  return options;
}

// Whether `pid` still runs: a zombie waiting for whichever process reaps orphans here has
// ended.
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
    return false;
  }
  char state = line[line.rfind(')') + 2];
  return state != 'Z' && state != 'X';
}

// A client that maps override-redirect root children and destroys them again as fast as it
// can, until it is killed (a child process of the test's own, ended by its pid). Paced, it
// waits for the server every few windows: as fast as the server answers it, which a host
// slowed by a sanitizer still keeps up with; unpaced, faster than any client reads.
class Flood {
public:
  Flood(const std::string &display_name, bool paced) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The lowest priority: on a loaded machine the flood waits for the processor rather than
      // the host, whose memory measures what it keeps of what it has read, not how far behind
      // the scheduler left it.
      setpriority(PRIO_PROCESS, 0, 19);
      Display *display = XOpenDisplay(display_name.c_str());
      if (display == nullptr) {
        _exit(1);
      }
      XSetWindowAttributes attributes = {};
      attributes.override_redirect = True;
      for (unsigned long n = 0;; ++n) {
        Window window = XCreateWindow(display, DefaultRootWindow(display), int(n % 200), 0, 4, 4, 0,
                                      CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect, &attributes);
        XMapWindow(display, window);
        XDestroyWindow(display, window);
        if (paced && n % 32 == 0) {
          XSync(display, False);
        } else if (n % 64 == 0) {
          XFlush(display);
        }
      }
    }
  }
  ~Flood() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Flood(const Flood &) = delete;
  Flood &operator=(const Flood &) = delete;

private:
  pid_t pid_ = -1;
};

std::string machine_name() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// ---- One host per display ---------------------------------------------------------

// Two hosts started in the same instant: exactly one runs, the other refuses with the
// usual message, every round.
TEST(HostClaim, OfTwoStartedTogetherExactlyOneRuns) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  for (int round = 0; round < 30; ++round) {
    xtest::Process first({host_binary, "-display", server.display_name()},
                         plain_environment(server));
    xtest::Process second({host_binary, "-display", server.display_name()},
                          plain_environment(server));
    xtest::Process *refused = nullptr, *running = nullptr;
    ASSERT_TRUE(xtest::eventually([&] {
      bool first_runs = first.running(), second_runs = second.running();
      refused = !first_runs ? &first : !second_runs ? &second : nullptr;
      running = refused == &first ? &second : &first;
      return refused != nullptr;
    })) << "round "
        << round << ": both hosts still run";
    xtest::ProcessResult refusal = refused->wait();
    EXPECT_TRUE(refusal.exited && refusal.exit_status == 1)
        << "round " << round << ": " << xtest::describe(refusal);
    EXPECT_NE(refusal.err.find("already running on display"), std::string::npos)
        << "round " << round << ": " << xtest::describe(refusal);
    EXPECT_TRUE(running->running()) << "round " << round << ": the other host ended too";
    running->send(SIGTERM);
    xtest::ProcessResult ended = running->wait();
    EXPECT_TRUE(ended.exited && ended.exit_status == 0)
        << "round " << round << ": a stop while it starts: " << xtest::describe(ended);
  }
}

// A screen-sized wallpaper of 8192 x 8192 x 32 bits: only the screen's part is converted, so
// the host stays small and the scene starts soon; a second host started meanwhile is
// refused, as the claim comes before that work.
TEST(HostClaim, HugeDeepWallpaperNeitherDelaysTheClaimNorCostsItsSize) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  Pixmap huge = XCreatePixmap(connection, DefaultRootWindow(connection.get()), 8192, 8192, 32);
  GC gc = XCreateGC(connection, huge, 0, nullptr);
  XSetForeground(connection, gc, 0xff2060a0);
  XFillRectangle(connection, huge, gc, 0, 0, 8192, 8192);
  XFreeGC(connection, gc);
  set_cardinal(connection, DefaultRootWindow(connection.get()), "_XROOTPMAP_ID", XA_PIXMAP, huge);
  XSync(connection, False);

  xtest::Process first({host_binary, "-display", server.display_name()}, plain_environment(server));
  ASSERT_TRUE(xtest::eventually([&] {
    return XGetSelectionOwner(connection, atom(connection, "_XPURSUIT_DESKTOP_S0"));
  })) << "the first host never claimed the display";
  xtest::ProcessResult second =
      xtest::run({host_binary, "-display", server.display_name()}, plain_environment(server));
  EXPECT_TRUE(second.exited && second.exit_status == 1) << xtest::describe(second);
  EXPECT_NE(second.err.find("already running on display"), std::string::npos)
      << xtest::describe(second);
  EXPECT_TRUE(xtest::eventually([&] { return host_scene_drawn(connection); })) << "no scene";
  EXPECT_LT(peak_rss_kb(first.pid()), 100 * 1024) << "the host's peak resident size, kB";
  first.send(SIGTERM);
  xtest::ProcessResult ended = first.wait();
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
}

// ---- --stop signals only a host that really is one --------------------------------

// A window on another display that owns the host selection and names a running host's
// process and this machine: --stop there signals nothing, and the host runs on.
TEST(HostStop, AForgedHolderOnAnotherDisplayKillsNothing) {
  xtest::Xvfb a, b;
  xtest::Connection on_a(a), on_b(b);
  xtest::Process host({host_binary, "-display", a.display_name()}, plain_environment(a));
  ASSERT_TRUE(xtest::eventually([&] { return host_scene_drawn(on_a); })) << "no scene on A";

  Window forged = XCreateSimpleWindow(on_b, DefaultRootWindow(on_b.get()), 0, 0, 1, 1, 0, 0, 0);
  set_cardinal(on_b, forged, "_XPURSUIT_DESKTOP_PID", XA_CARDINAL,
               static_cast<unsigned long>(host.pid()));
  std::string here = machine_name();
  XTextProperty text;
  char *list[] = {here.data()};
  ASSERT_NE(XStringListToTextProperty(list, 1, &text), 0);
  XSetWMClientMachine(on_b, forged, &text);
  XFree(text.value);
  XSetSelectionOwner(on_b, atom(on_b, "_XPURSUIT_DESKTOP_S0"), forged, CurrentTime);
  XSync(on_b, False);

  xtest::ProcessResult stop = xtest::run({host_binary, "--stop", "-display", b.display_name()});
  EXPECT_TRUE(stop.exited && stop.exit_status == 1) << xtest::describe(stop);
  EXPECT_NE(stop.err.find("nothing was signalled"), std::string::npos) << xtest::describe(stop);
  EXPECT_TRUE(host.running()) << "the host on A was stopped through B";
  EXPECT_EQ(host.out(), "") << "xpursuit on A got a signal";

  xtest::ProcessResult real = xtest::run({host_binary, "--stop", "-display", a.display_name()});
  EXPECT_TRUE(real.exited && real.exit_status == 0) << xtest::describe(real);
  xtest::ProcessResult ended = host.wait();
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
}

// ---- The process it is started as ---------------------------------------------------

struct StartCase {
  const char *name;
  const char *shell; // run by bash with $0 the host, $1 the display
  bool host_running; // another host runs on the display already
  int status;
  const char *err; // stderr holds it; "" for nothing at all (stderr closed)
};

// Closed standard descriptors: the X connection must not take fd 2 and have an error
// message written into it.
const StartCase start_cases[] = {
    {"second_host_with_output_closed", "exec \"$0\" -display \"$1\" >&- 2>&-", true, 1, ""},
    {"second_host_with_input_closed", "exec \"$0\" -display \"$1\" <&-", true, 1,
     "already running on display"},
    // Last: the running host is stopped first.
    {"stop_with_stderr_closed", "exec \"$0\" --stop -display \"$1\" 2>&-", false, 1, ""},
};

TEST(HostStart, ClosedDescriptorsNeitherHangNorLeak) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  xtest::Process running({host_binary, "-display", server.display_name()},
                         plain_environment(server));
  ASSERT_TRUE(xtest::eventually([&] { return host_scene_drawn(connection); })) << "no scene";
  for (const StartCase &c : start_cases) {
    if (!c.host_running && running.running()) {
      running.send(SIGTERM);
      ASSERT_TRUE(running.wait().exited) << c.name;
    }
    xtest::ProcessResult result = xtest::run(
        {"bash", "-c", c.shell, host_binary, server.display_name()}, plain_environment(server));
    EXPECT_FALSE(result.timed_out) << c.name << ": it hung";
    EXPECT_TRUE(result.exited && result.exit_status == c.status)
        << c.name << ": " << xtest::describe(result);
    if (c.err[0] == '\0') {
      EXPECT_EQ(result.err, "") << c.name << ": " << xtest::describe(result);
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos)
          << c.name << ": " << xtest::describe(result);
    }
  }
}

// A parent that ignores SIGCHLD passes that on across exec; the host must still learn of
// xpursuit's end, and --stop end it.
TEST(HostStart, ASigchldIgnoredByItsParentChangesNothing) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  xtest::ProcessOptions options = plain_environment(server);
  options.ignored_signals = {SIGCHLD};
  xtest::Process host({host_binary, "-display", server.display_name()}, options);
  ASSERT_TRUE(xtest::eventually([&] { return host_scene_drawn(connection); })) << "no scene";
  xtest::ProcessResult stop =
      xtest::run({host_binary, "--stop", "-display", server.display_name()});
  EXPECT_TRUE(stop.exited && stop.exit_status == 0) << xtest::describe(stop);
  xtest::ProcessResult ended = host.wait();
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
}

// Killed, the host takes xpursuit with it at once, and xpursuit writes nothing about the
// window that died with the host.
TEST(HostStart, KilledItLeavesNoXpursuitAndNoMessage) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  xtest::Process host({host_binary, "-display", server.display_name()}, plain_environment(server));
  ASSERT_TRUE(xtest::eventually([&] { return host_scene_drawn(connection); })) << "no scene";
  std::map<pid_t, char> children = xtest::children_of_process(host.pid());
  ASSERT_EQ(children.size(), 1u) << "xpursuit is not the host's one child";
  pid_t xpursuit = children.begin()->first;
  host.send(SIGKILL);
  EXPECT_TRUE(xtest::eventually([&] { return !process_runs(xpursuit); }, 10s))
      << "xpursuit outlived the host";
  xtest::ProcessResult ended = host.wait();
  EXPECT_EQ(ended.term_signal, SIGKILL) << xtest::describe(ended);
  EXPECT_EQ(ended.out, "") << "xpursuit reported a signal";
  EXPECT_EQ(ended.err, "") << "xpursuit complained";
}

// ---- Floods ------------------------------------------------------------------------------

// Root children mapped and destroyed as fast as the server answers: the host's memory stays
// flat (it grew by tens of megabytes a second while it queued what the events asked for, and
// by hundreds under an unpaced flood), and a stop still ends it (it took a minute and more
// while the events kept it busy).
TEST(HostFlood, StaysSmallAndStopsUnderAWindowFlood) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  xtest::Process host({host_binary, "-display", server.display_name()},
                      without_quarantine(plain_environment(server)));
  ASSERT_TRUE(xtest::eventually([&] { return host_scene_drawn(connection); })) << "no scene";
  {
    Flood flood(server.display_name(), true);
    // The first second's growth is the allocator's own; after it the size stays put. Under
    // a sanitizer, whose allocator grows by its own rules and slows the host by a varying
    // amount, only the stop is checked.
    xtest::pause_for(1s);
    long settled = memory_kb(host.pid(), "VmRSS");
    xtest::pause_for(4s);
    if (!sanitized_build) {
      EXPECT_LT(peak_rss_kb(host.pid()) - settled, 16 * 1024)
          << "the host grew under the flood, kB, from " << settled << " kB";
    }
    // Without a sanitizer the host keeps up with the flood and ends within milliseconds.
    // Under one it falls behind, and closing its connection reads through the events it
    // fell behind on, each slowed many times: 0.1 to 7 s here, more on a loaded machine.
    const auto stop_patience = sanitized_build ? 60s : 10s;
    host.send(SIGTERM);
    EXPECT_TRUE(xtest::eventually([&] { return !host.running(); }, stop_patience))
        << "the stop did not end the host under the flood";
  }
  xtest::ProcessResult ended = host.wait();
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
}

// --needed while the root's children come and go as fast as they can, and with a client
// list naming a window that is gone: an answer every time, never an X error.
TEST(HostFlood, NeededAnswersWhileWindowsVanish) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  Window dead =
      XCreateSimpleWindow(connection, DefaultRootWindow(connection.get()), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(connection, dead);
  set_cardinal(connection, DefaultRootWindow(connection.get()), "_NET_CLIENT_LIST", XA_WINDOW,
               dead);
  XSync(connection, False);
  xtest::ProcessResult listed = xtest::run(
      {host_binary, "--needed", "-display", server.display_name()}, plain_environment(server));
  EXPECT_TRUE(listed.exited && listed.exit_status == 1) << xtest::describe(listed);
  EXPECT_EQ(listed.err, "") << "a dead client listed";
  XDeleteProperty(connection, DefaultRootWindow(connection.get()),
                  atom(connection, "_NET_CLIENT_LIST"));
  XSync(connection, False);

  Flood flood(server.display_name(), false);
  for (int run = 0; run < 40; ++run) {
    xtest::ProcessResult result = xtest::run(
        {host_binary, "--needed", "-display", server.display_name()}, plain_environment(server));
    EXPECT_TRUE(result.exited && (result.exit_status == 0 || result.exit_status == 1))
        << "run " << run << ": " << xtest::describe(result);
    EXPECT_EQ(result.err, "") << "run " << run;
    EXPECT_EQ(xtest::count_of(result.out, "\n"), 1) << "run " << run << ": " << result.out;
  }
}

// ---- What --needed and the host make of the desktop -------------------------------------

// The host's own D covers the root: --needed does not take it for a desktop program's.
TEST(HostNeeded, TheHostsOwnWindowIsNoDesktopProgram) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  xtest::Process host({host_binary, "-display", server.display_name()}, plain_environment(server));
  ASSERT_TRUE(xtest::eventually([&] { return host_scene_drawn(connection); })) << "no scene";
  xtest::ProcessResult needed = xtest::run(
      {host_binary, "--needed", "-display", server.display_name()}, plain_environment(server));
  EXPECT_TRUE(needed.exited && needed.exit_status == 1) << xtest::describe(needed);
  EXPECT_NE(needed.out.find("not needed"), std::string::npos) << xtest::describe(needed);
  host.send(SIGTERM);
  EXPECT_TRUE(host.wait().exited);
}

struct SaverValue {
  const char *name;
  const char *value; // "{input only}" becomes an InputOnly window's id
  const char *refusal;
};

const SaverValue refused_saver_values[] = {
    {"empty", "", "is not a window id"},
    {"not_a_number", "0xnothing", "is not a window id"},
    {"no_such_window", "0x1fffff0", "which does not exist"},
    {"input_only", "{input only}", "an InputOnly window"},
};

// A value the host refuses to start with is one --needed says it is not needed for; a
// window it paints on is one it is needed for.
TEST(HostNeeded, AgreesWithTheHostOnSaverWindows) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  XSetWindowAttributes attributes = {};
  Window input_only = XCreateWindow(connection, DefaultRootWindow(connection.get()), 0, 0, 10, 10,
                                    0, 0, InputOnly, CopyFromParent, 0, &attributes);
  XSync(connection, False);
  char id[32];
  snprintf(id, sizeof id, "0x%lx", input_only);
  for (const SaverValue &c : refused_saver_values) {
    xtest::ProcessOptions options = plain_environment(server);
    options.environment["XSCREENSAVER_WINDOW"] =
        std::string(c.value) == "{input only}" ? std::string(id) : std::string(c.value);
    xtest::ProcessResult host =
        xtest::run({host_binary, "-display", server.display_name()}, options);
    EXPECT_TRUE(host.exited && host.exit_status == 1) << c.name << ": " << xtest::describe(host);
    EXPECT_NE(host.err.find(c.refusal), std::string::npos)
        << c.name << ": " << xtest::describe(host);
    xtest::ProcessResult needed =
        xtest::run({host_binary, "--needed", "-display", server.display_name()}, options);
    EXPECT_TRUE(needed.exited && needed.exit_status == 1)
        << c.name << ": " << xtest::describe(needed);
    EXPECT_NE(needed.out.find(c.refusal), std::string::npos)
        << c.name << ": " << xtest::describe(needed);
  }
  Window saver =
      XCreateSimpleWindow(connection, DefaultRootWindow(connection.get()), 0, 0, 64, 64, 0, 0, 0);
  XSync(connection, False);
  snprintf(id, sizeof id, "0x%lx", saver);
  xtest::ProcessOptions options = plain_environment(server);
  options.environment["XSCREENSAVER_WINDOW"] = std::string(id);
  xtest::ProcessResult needed =
      xtest::run({host_binary, "--needed", "-display", server.display_name()}, options);
  EXPECT_TRUE(needed.exited && needed.exit_status == 0) << xtest::describe(needed);
  EXPECT_NE(needed.out.find("needed: XSCREENSAVER_WINDOW"), std::string::npos)
      << xtest::describe(needed);
}

// A check window naming itself, made by a client while no window manager runs: D stays
// override-redirect under every window, not mapped over them as if a manager would place it.
TEST(HostStacking, AForgedWindowManagerCheckLeavesDLowest) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  Window root = DefaultRootWindow(connection.get());
  Window check = XCreateSimpleWindow(connection, root, 0, 0, 1, 1, 0, 0, 0);
  set_cardinal(connection, check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, check);
  set_cardinal(connection, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, check);
  Atom supported = atom(connection, "_NET_WM_WINDOW_TYPE_DESKTOP");
  XChangeProperty(connection, root, atom(connection, "_NET_SUPPORTED"), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char *>(&supported), 1);
  Window other = XCreateSimpleWindow(connection, root, 100, 100, 200, 200, 0, 0, 0);
  XMapWindow(connection, other);
  XSync(connection, False);

  xtest::Process host({host_binary, "-display", server.display_name()}, plain_environment(server));
  ASSERT_TRUE(xtest::eventually([&] { return host_scene_drawn(connection); })) << "no scene";
  Window drawing = host_target(connection);
  XWindowAttributes attributes;
  ASSERT_NE(XGetWindowAttributes(connection, drawing, &attributes), 0);
  EXPECT_TRUE(attributes.override_redirect) << "D waits for a window manager that isn't there";
  Window root_return = None, parent = None, *children = nullptr;
  unsigned count = 0;
  ASSERT_NE(XQueryTree(connection, root, &root_return, &parent, &children, &count), 0);
  std::vector<Window> order(children, children + count);
  XFree(children);
  auto position = [&](Window window) { return std::find(order.begin(), order.end(), window); };
  EXPECT_LT(position(drawing), position(other)) << "D is over another program's window";
  host.send(SIGTERM);
  EXPECT_TRUE(host.wait().exited);
}

// ---- The screen saver ---------------------------------------------------------------------

// As a screen saver hack there is no D: a window manager that starts, or replaces another,
// changes nothing, and the scene goes on on the saver's window.
TEST(HostSaver, SurvivesWindowManagersComingAndGoing) {
  xtest::DesktopSession session({.window_manager = xtest::WindowManager::none,
                                 .wallpaper = xtest::Wallpaper::none,
                                 .client = false});
  Display *display = session.display();
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  Window saver =
      XCreateWindow(display, session.root(), 0, 0, 1024, 768, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, saver);
  XSync(display, False);
  char id[32];
  snprintf(id, sizeof id, "0x%lx", saver);
  xtest::ProcessOptions options = session.process_options();
  options.environment["XSCREENSAVER_WINDOW"] = id;
  xtest::Process host({host_binary}, options);
  ASSERT_TRUE(xtest::eventually([&] { return scene_drawn_on(display, saver); }))
      << "no scene on the saver's window";

  session.launch("openbox", {"openbox"});
  session.wait_for_window_manager();
  Window first = session.selection_owner("WM_S0");
  session.launch("openbox", {"openbox", "--replace"});
  session.wait_for_window_manager(first);
  EXPECT_TRUE(host.running()) << "the host ended: " << host.err();
  EXPECT_TRUE(xtest::eventually([&] { return scene_moves_on(display, saver); }))
      << "the scene stopped: " << host.err();
  host.send(SIGTERM);
  xtest::ProcessResult ended = host.wait();
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << xtest::describe(ended);
}

} // namespace
