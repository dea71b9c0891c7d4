// SPDX-License-Identifier: MIT
// The fixtures themselves: a server comes up at the asked geometry and goes away by pid.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/pixels.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace {

// The server lives in an inner block so its destructor has run before the last check, and its pid
// is saved first because the fixture is gone by then.
TEST(Fixtures, ServerHasTheAskedGeometryAndStopsWithItsOwner) {
  pid_t pid;
  {
    xtest::Xvfb server(640, 480, 16);
    pid = server.pid();
    xtest::Connection connection(server);
    EXPECT_EQ(DisplayWidth(connection.get(), 0), 640);
    EXPECT_EQ(DisplayHeight(connection.get(), 0), 480);
    EXPECT_EQ(DefaultDepth(connection.get(), 0), 16);
    unsigned long white = WhitePixel(connection.get(), 0);
    xtest::set_background(connection, connection.root(), white);
    // The 30 by 30 box starts 10 pixels above and left of the root, and only the 20 by 20 part on
    // the screen is expected back, every pixel white.
    EXPECT_EQ(xtest::read_image(connection, connection.root(), -10, -10, 30, 30).count(white),
              20 * 20);
  }
  // Signal 0 only asks whether the pid still exists, so a non-zero return means no such process is
  // left.
  EXPECT_NE(kill(pid, 0), 0) << "the server outlived its fixture";
}

TEST(Fixtures, RunnerReportsOutputStatusAndTimeouts) {
  auto done = xtest::run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(done.exited);
  EXPECT_EQ(done.exit_status, 3);
  EXPECT_EQ(done.out, "out\n");
  EXPECT_EQ(done.err, "err\n");

  // A 200 ms limit against a 30 s sleep leaves the run only one way to end: by its timeout.
  auto hung = xtest::run({"sleep", "30"}, {}, std::chrono::milliseconds(200));
  EXPECT_TRUE(hung.timed_out);
  EXPECT_FALSE(hung.exited);
}

} // namespace
