// SPDX-License-Identifier: MIT
// The Wayland host's stop and its waits: a compositor that never answers or stops
// answering, stops at any moment of the start, a stuck xpursuit or Xvfb, and outputs so
// far apart that one screen over them would be huge.
//
// Xlib's macros (None, Bool, Status) would break GoogleTest's headers: Xlib comes second.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "desktop_checks.h"
#include "support/program.h"
#include "support/wayland_session.h"
#include "wayland/wayland_checks.h"

namespace {

using namespace std::chrono_literals;
using wayland_test::alive;
using wayland_test::install_host;
using wayland_test::lock_file;
using wayland_test::plays_on;
using wayland_test::process_name;
using wayland_test::Running;
using wayland_test::start_host;
using xtest::WaylandCompositor;
using xtest::WaylandSession;

namespace fs = std::filesystem;

// What of the host's is left: its children that are not zombies (the test process is the
// subreaper of what the host leaves), the lock file.
testing::AssertionResult nothing_left(const WaylandSession &session, const std::string &lock) {
  for (auto [pid, state] : xtest::children_of_process(getpid()))
    if (state != 'Z' && (process_name(pid) == "Xvfb" || process_name(pid) == "xpursuit" ||
                         process_name(pid) == "xpursuit-desktop"))
      return testing::AssertionFailure() << "left running: " << pid << " " << process_name(pid);
  if (fs::exists(lock))
    return testing::AssertionFailure() << "the lock file stays: " << lock;
  for (const auto &entry : fs::directory_iterator(session.runtime_dir()))
    if (entry.path().filename().string().rfind("xpursuit-desktop.", 0) == 0)
      return testing::AssertionFailure() << "a private directory stays: " << entry.path();
  return testing::AssertionSuccess();
}

// Whether the host has its stop signals blocked, to be read through its signalfd.
bool blocks_stops(pid_t pid) {
  auto blocked = xtest::signal_mask(pid, "SigBlk");
  return blocked && (*blocked & xtest::signal_bit(SIGTERM)) != 0;
}

std::string log_of(const WaylandSession &session) {
  return session.logs();
}

// ---- A compositor that never answers ------------------------------------------------------

// A Unix socket in the session's runtime folder that takes connections into its backlog and
// never reads them: a compositor that never answers.
class SilentSocket {
public:
  SilentSocket(const WaylandSession &session, const std::string &name)
      : path_(session.runtime_dir() + "/" + name) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0 || chmod(path_.c_str(), 0666) != 0)
      throw std::runtime_error("no silent socket at " + path_);
  }
  ~SilentSocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  SilentSocket(const SilentSocket &) = delete;
  SilentSocket &operator=(const SilentSocket &) = delete;

private:
  std::string path_;
  int fd_ = -1;
};

struct SilentCase {
  const char *name;
  int signal; // sent once the host waits; 0: none, it gives up by itself
};

void PrintTo(const SilentCase &c, std::ostream *out) {
  *out << c.name;
}

class SilentCompositor : public testing::TestWithParam<SilentCase> {};

// The host waits for the silent compositor with its lock taken; a stop signal ends it
// within seconds, and without one it gives up by itself: status 1, a message, nothing left.
TEST_P(SilentCompositor, IsGivenUpWithStatus1) {
  const SilentCase &c = GetParam();
  WaylandSession session({WaylandCompositor::sway});
  SilentSocket silent(session, "silent-0");
  const std::string host = install_host(session);
  const std::string lock = lock_file(session, "silent-0");
  pid_t pid = session.launch("xpursuit-desktop", {"env", "WAYLAND_DISPLAY=silent-0", host});
  ASSERT_TRUE(xtest::eventually([&] { return fs::exists(lock) || !session.running(pid); }, 10s))
      << c.name << ": the host took no lock\n"
      << log_of(session);
  if (c.signal != 0)
    kill(pid, c.signal);
  std::optional<int> status = session.wait_for_end(pid, 20s);
  ASSERT_TRUE(status.has_value()) << c.name << ": the host still waits\n" << log_of(session);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
      << c.name << ": wait status " << *status << "\n"
      << log_of(session);
  EXPECT_NE(log_of(session).find("did not answer"), std::string::npos) << c.name << "\n"
                                                                       << log_of(session);
  EXPECT_TRUE(nothing_left(session, lock)) << c.name;
}

const SilentCase silent_cases[] = {{"sigterm", SIGTERM}, {"sigint", SIGINT}, {"no_signal", 0}};

INSTANTIATE_TEST_SUITE_P(Signals, SilentCompositor, testing::ValuesIn(silent_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The compositor itself, under the session's dbus-run-session.
pid_t sway_of(const WaylandSession &session) {
  for (auto [pid, state] : xtest::children_of_process(session.compositor_pid()))
    if (process_name(pid) == "sway")
      return pid;
  throw std::runtime_error("no sway under process " + std::to_string(session.compositor_pid()));
}

// sway stopped (SIGSTOP) under a running host, then --stop: xpursuit and Xvfb end, the
// host's last round trip is given up, and it ends with status 1 and frees its lock.
TEST(FrozenCompositor, TheStopEndsTheHostAndFreesItsLock) {
  WaylandSession session({WaylandCompositor::sway});
  Running running = start_host(session);
  const std::string host = install_host(session);
  const pid_t sway = sway_of(session);
  kill(sway, SIGSTOP);
  xtest::ProcessResult stop = session.run({host, "--stop"}, desktop_test::stop_command_timeout);
  std::optional<int> status = session.wait_for_end(running.host, 20s);
  kill(sway, SIGCONT);
  EXPECT_TRUE(stop.exited && stop.exit_status == 0) << xtest::describe(stop);
  ASSERT_TRUE(status.has_value()) << "the host still waits\n" << log_of(session);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status << "\n"
                                                               << log_of(session);
  EXPECT_TRUE(nothing_left(session, lock_file(session)));
}

// ---- Stops at any moment -------------------------------------------------------------------

// From the moment the host blocks its stop signals, a SIGTERM at any moment of its first
// second is a clean stop: status 0 and nothing left, whatever it was doing then (decoding,
// connecting, starting Xvfb, starting xpursuit, playing).
TEST(EarlyStop, TwentyStopsInTheFirstSecondAllGiveStatus0) {
  WaylandSession session({WaylandCompositor::sway});
  const std::string host = install_host(session);
  std::mt19937 random(2718);
  std::uniform_int_distribution<int> moment_ms(0, 999);
  for (int run = 0; run < 20; ++run) {
    const int moment = moment_ms(random);
    pid_t pid = session.launch("xpursuit-desktop", {host});
    ASSERT_TRUE(
        xtest::eventually([&] { return blocks_stops(pid) || !session.running(pid); }, 10s, 1ms))
        << "run " << run << ": the host never blocked its stop signals\n"
        << log_of(session);
    // The moment itself is the case, not a wait for something.
    std::this_thread::sleep_for(std::chrono::milliseconds(moment));
    kill(pid, SIGTERM);
    std::optional<int> status = session.wait_for_end(pid, 30s);
    ASSERT_TRUE(status.has_value()) << "run " << run << ", stop at " << moment << " ms\n"
                                    << log_of(session);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "run " << run << ", stop at " << moment << " ms: wait status " << *status << "\n"
        << log_of(session);
    EXPECT_TRUE(
        xtest::eventually([&] { return bool(nothing_left(session, lock_file(session))); }, 10s))
        << "run " << run << ", stop at " << moment
        << " ms: " << nothing_left(session, lock_file(session)).message();
  }
}

// ---- A stuck scene -------------------------------------------------------------------------

struct StuckCase {
  const char *name;
  bool xvfb; // Xvfb stopped, which leaves xpursuit stuck in its last request; else xpursuit
  int host_status;
};

void PrintTo(const StuckCase &c, std::ostream *out) {
  *out << c.name;
}

class StuckScene : public testing::TestWithParam<StuckCase> {};

// A stopped xpursuit is continued to end; one stuck on a stopped Xvfb is killed with it
// once the stop's patience is over (status 1): either way --stop sees the host end within
// its own patience, and nothing is left.
TEST_P(StuckScene, DoesNotKeepTheStopWaiting) {
  const StuckCase &c = GetParam();
  WaylandSession session({WaylandCompositor::sway});
  Running running = start_host(session);
  const std::string host = install_host(session);
  // Once it plays: an xpursuit that has drawn nothing yet leaves at once on the stop.
  ASSERT_TRUE(plays_on(session, "HEADLESS-1")) << c.name << "\n" << log_of(session);
  kill(c.xvfb ? running.server.xvfb : running.server.xpursuit, SIGSTOP);
  xtest::ProcessResult stop = session.run({host, "--stop"}, desktop_test::stop_command_timeout);
  EXPECT_TRUE(stop.exited && stop.exit_status == 0) << c.name << ": " << xtest::describe(stop);
  std::optional<int> status = session.wait_for_end(running.host, 20s);
  ASSERT_TRUE(status.has_value()) << c.name << ": the host still runs\n" << log_of(session);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.host_status)
      << c.name << ": wait status " << *status << "\n"
      << log_of(session);
  for (pid_t pid : {running.server.xvfb, running.server.xpursuit})
    EXPECT_TRUE(xtest::eventually([&] { return !alive(pid); }, 10s))
        << c.name << ": " << pid << " (" << process_name(pid) << ") outlived the host";
  EXPECT_TRUE(nothing_left(session, lock_file(session))) << c.name;
}

const StuckCase stuck_cases[] = {{"xpursuit_stopped", false, 0}, {"xvfb_stopped", true, 1}};

INSTANTIATE_TEST_SUITE_P(Stuck, StuckScene, testing::ValuesIn(stuck_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A scene stuck on its way out (its Xvfb stopped, so that xpursuit hangs in its last
// request) doesn't keep a new layout from playing: its xpursuit is killed once its patience
// is over, its Xvfb goes with it, and the scene of the new size plays.
TEST(StuckScene, DoesNotKeepANewLayoutWaiting) {
  WaylandSession session({WaylandCompositor::sway});
  Running running = start_host(session);
  ASSERT_TRUE(plays_on(session, "HEADLESS-1")) << log_of(session);
  kill(running.server.xvfb, SIGSTOP);
  session.mode_output("HEADLESS-1", 800, 600);
  std::vector<wayland_test::PrivateServer> servers;
  bool replaced = xtest::eventually(
      [&] {
        servers = wayland_test::private_servers_of(running.host);
        return servers.size() == 1 && servers[0].width == 800 && servers[0].height == 600;
      },
      30s);
  ASSERT_TRUE(replaced) << servers.size() << " private servers\n" << log_of(session);
  EXPECT_TRUE(plays_on(session, "HEADLESS-1")) << log_of(session);
  EXPECT_NE(log_of(session).find("making way for a new layout: killed"), std::string::npos)
      << log_of(session);
  for (pid_t pid : {running.server.xvfb, running.server.xpursuit})
    EXPECT_FALSE(alive(pid)) << pid << " (" << process_name(pid) << ") outlived its scene";
  xtest::ProcessResult stop =
      session.run({install_host(session), "--stop"}, desktop_test::stop_command_timeout);
  EXPECT_TRUE(stop.exited && stop.exit_status == 0) << xtest::describe(stop);
  std::optional<int> status = session.wait_for_end(running.host, 20s);
  ASSERT_TRUE(status.has_value()) << "the host still runs\n" << log_of(session);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                               << log_of(session);
  EXPECT_TRUE(nothing_left(session, lock_file(session)));
}

// An xpursuit at work at its end (as a sanitized one checking for leaks on a loaded machine)
// is not taken for a stuck one: the stop waits while it works, past one patience, and the
// host ends as stopped, killing nothing. It is stood in for by a wrapper that works on for
// 8 s once the real one ended.
TEST(BusyEnd, AnXpursuitAtWorkAtItsEndIsGivenTime) {
  WaylandSession session({WaylandCompositor::sway});
  const std::string real = session.install(XPURSUIT_BINARY);
  fs::rename(real, real + "-real");
  {
    std::ofstream wrapper(real);
    wrapper << "#!/bin/bash\n"
               "\"$0-real\" \"$@\" &\n"
               "child=$!\n"
               "trap 'kill -TERM $child; wait $child; end=$((SECONDS + 8));\n"
               "      while ((SECONDS < end)); do :; done; exit 0' TERM\n"
               "wait $child\n";
  }
  fs::permissions(real, fs::perms(0755));
  Running running = start_host(session);
  ASSERT_TRUE(plays_on(session, "HEADLESS-1")) << log_of(session);
  kill(running.host, SIGTERM);
  std::optional<int> status = session.wait_for_end(running.host, 40s);
  ASSERT_TRUE(status.has_value()) << "the host still runs\n" << log_of(session);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                               << log_of(session);
  EXPECT_EQ(log_of(session).find("killed"), std::string::npos) << log_of(session);
  EXPECT_TRUE(nothing_left(session, lock_file(session)));
}

// The stop sends xpursuit nothing after its SIGTERM but a SIGKILL: a SIGCONT that reaches it
// on its way out discards any stop signal pending there, and a sanitizer's leak check, which
// stops the process by ptrace, then waits for that stop for ever (a sanitized xpursuit on a
// loaded machine did). The host runs under strace, which holds it 1 s after each kill(2), so
// that a signal sent after the SIGTERM comes late; xpursuit is stood in for by a script that
// ends with status 3 when a SIGCONT reaches it once it has been asked to end.
TEST(StopOrder, NoSignalButSigkillFollowsTheSigterm) {
  WaylandSession session({WaylandCompositor::sway});
  const std::string stand_in = session.install(XPURSUIT_BINARY);
  const std::string started = session.writable_file("stand-in-started");
  {
    std::ofstream script(stand_in, std::ios::trunc);
    script << "#!/bin/bash\n"
              "stopping=0 late=0\n"
              "trap 'late=$stopping' CONT\n"
              "trap 'stopping=1' TERM\n"
              "echo >'"
           << started
           << "'\n"
              "while ((!stopping)); do sleep 0.05; done\n"
              "end=$((SECONDS + 3))\n"
              "while ((SECONDS < end)); do sleep 0.05; done\n"
              "exit $((late ? 3 : 0))\n";
  }
  fs::permissions(stand_in, fs::perms(0755));
  // A sanitized host's leak check can't run under ptrace: the other cases make it.
  const char *asan = getenv("ASAN_OPTIONS");
  const std::string no_leak_check =
      "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  pid_t traced = session.launch(
      "xpursuit-desktop", {"env", no_leak_check, "strace", "-o", "/dev/null", "-e", "trace=kill",
                           "-e", "inject=kill:delay_exit=1000000", install_host(session)});
  auto has_started = [&] {
    std::error_code error;
    uintmax_t size = fs::file_size(started, error);
    return !error && size > 0;
  };
  ASSERT_TRUE(xtest::eventually(has_started, 20s)) << "xpursuit did not start\n" << log_of(session);
  xtest::ProcessResult stop =
      session.run({install_host(session), "--stop"}, desktop_test::stop_command_timeout);
  EXPECT_TRUE(stop.exited && stop.exit_status == 0) << xtest::describe(stop);
  std::optional<int> status = session.wait_for_end(traced);
  ASSERT_TRUE(status.has_value()) << "the host still runs\n" << log_of(session);
  // The host's status is the highest of its xpursuits'.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                               << log_of(session);
  EXPECT_TRUE(nothing_left(session, lock_file(session)));
}

// ---- Outputs far apart ---------------------------------------------------------------------

struct ApartCase {
  const char *name;
  xtest::OutputPlace second; // the first output lies at 0,0
};

void PrintTo(const ApartCase &c, std::ostream *out) {
  *out << c.name;
}

class OutputsApart : public testing::TestWithParam<ApartCase> {};

// Outputs whose layout's box would be a huge private screen (or one past X's 16-bit
// coordinates) play a scene each, as --each-output does, and the host says so once: every
// private screen stays within X's coordinates and a small multiple of the outputs' area.
TEST_P(OutputsApart, PlayWithPrivateScreensWithinTheBound) {
  const ApartCase &c = GetParam();
  WaylandSession session({WaylandCompositor::sway, 640, 480, 2, {{0, 0}, c.second}});
  Running running = start_host(session, {}, 2);
  const long long outputs_area = 2LL * 640 * 480;
  long long screens_area = 0;
  for (const auto &server : running.servers) {
    EXPECT_LE(server.width, 32767) << c.name;
    EXPECT_LE(server.height, 32767) << c.name;
    screens_area += (long long)server.width * server.height;
  }
  EXPECT_LE(screens_area, 2 * outputs_area)
      << c.name << ": " << running.servers.size() << " private screens";
  for (const char *output : {"HEADLESS-1", "HEADLESS-2"})
    EXPECT_TRUE(plays_on(session, output)) << c.name << ": no chase on " << output;
  const std::string logs = log_of(session);
  size_t said = logs.find("each plays a scene of its own");
  EXPECT_NE(said, std::string::npos) << c.name << "\n" << logs;
  EXPECT_EQ(logs.find("each plays a scene of its own", said + 1), std::string::npos)
      << c.name << ": said more than once\n"
      << logs;
  EXPECT_EQ(session.end(running.host), 0) << c.name << "\n" << logs;
}

const ApartCase apart_cases[] = {{"diagonal_6000", {6000, 6000, 1}},
                                 {"past_16_bits", {33000, 0, 1}}};

INSTANTIATE_TEST_SUITE_P(Layouts, OutputsApart, testing::ValuesIn(apart_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
