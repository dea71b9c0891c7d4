// SPDX-License-Identifier: MIT
// The X back end's stop: a stop signal at any moment of the start gives status 0, and a
// stuck xpursuit is killed after the host's patience, so that --stop returns.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop_checks.h"
#include "support/process.h"
#include "support/program.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

const std::string host_binary = desktop_test::host_binary();
using desktop_test::plain_environment;
using desktop_test::root_children;

// The host blocks its stop signals first thing (it reads them in its loop from then on): a
// signal before that, while the dynamic loader still works, takes its default action, as
// for any program.
bool wait_for_blocked_stop_signals(xtest::Process &host) {
  return xtest::eventually([&] {
    auto blocked = xtest::signal_mask(host.pid(), "SigBlk");
    return !blocked || (*blocked & xtest::signal_bit(SIGTERM)) != 0 || !host.running();
  });
}

// xpursuit, the host's child, once it catches its stop signals.
pid_t scene_with_handlers(xtest::Process &host) {
  pid_t scene = 0;
  xtest::eventually([&] {
    for (const auto &[pid, state] : xtest::children_of_process(host.pid())) {
      auto caught = xtest::signal_mask(pid, "SigCgt");
      if (state != 'Z' && caught && (*caught & xtest::signal_bit(SIGTERM)) != 0) {
        scene = pid;
      }
    }
    return scene != 0 || !host.running();
  });
  return scene;
}

// Twenty stops, each at a random moment of the first second after the host blocked its
// stop signals: before the display is claimed, while D waits for its map, before xpursuit
// has its handlers, while it plays. Each ends the host with status 0 and its windows gone.
TEST(StopCourse, AStopAtAnyMomentOfTheStartEndsWithStatusZero) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  const std::vector<Window> before = root_children(connection);
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_us(0, 999999);
  for (int i = 0; i < 20; ++i) {
    const auto moment = std::chrono::microseconds(moment_us(random));
    const std::string name = "stop " + std::to_string(i) + " at " + std::to_string(moment.count()) +
                             " us (seed " + std::to_string(seed) + ")";
    xtest::Process host({host_binary}, plain_environment(server));
    ASSERT_TRUE(wait_for_blocked_stop_signals(host)) << name;
    std::this_thread::sleep_for(moment);
    host.send(SIGTERM);
    xtest::ProcessResult result = host.wait(15s);
    EXPECT_TRUE(result.exited && result.exit_status == 0)
        << name << ": " << xtest::describe(result);
    EXPECT_TRUE(xtest::eventually([&] { return root_children(connection) == before; }))
        << name << ": a window of the host's was left on the root";
  }
}

// xpursuit stopped (SIGSTOP) stands in for one that is stuck: the host kills it once its
// patience is over, ends, and --stop, waiting for the host's end, returns with status 0.
TEST(StopCourse, AStuckSceneIsKilledAndTheStopReturns) {
  xtest::Xvfb server;
  xtest::Connection connection(server);
  const std::vector<Window> before = root_children(connection);
  xtest::Process host({host_binary}, plain_environment(server));
  const pid_t scene = scene_with_handlers(host);
  ASSERT_NE(scene, 0) << "xpursuit never started: " << host.err();
  ASSERT_EQ(kill(scene, SIGSTOP), 0);
  xtest::ProcessResult stop =
      xtest::run({host_binary, "--stop", "-display", server.display_name()}, {}, 30s);
  EXPECT_TRUE(stop.exited && stop.exit_status == 0) << xtest::describe(stop);
  xtest::ProcessResult ended = host.wait(10s);
  // Killed, xpursuit had no say: the host reports the signal that ended it.
  EXPECT_TRUE(ended.exited && ended.exit_status == 128 + SIGKILL) << xtest::describe(ended);
  EXPECT_NE(ended.err.find("did nothing for 5 s after its stop: killed"), std::string::npos)
      << xtest::describe(ended);
  EXPECT_NE(kill(scene, 0), 0) << "xpursuit is still there";
  EXPECT_EQ(root_children(connection), before) << "a window of the host's was left on the root";
}

} // namespace
