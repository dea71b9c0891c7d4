// SPDX-License-Identifier: MIT
// A build of colours outside the server's preallocated cells, on a full PseudoColor colormap.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include "display/draw_context.h"
#include "support/pixels.h"
#include "support/process.h"
#include "support/session.h"
#include "support/xvfb.h"

namespace {

TEST(FullColormap, EverySlotFallsBackAndTheProgramStillRuns) {
  // Xvfb's 8-bit screen is PseudoColor with a small colour cube preallocated read-only; this
  // build's names (firebrick, ivory, forest green, navy, dark slate gray, gold, light sea
  // green) match none of its cells, so a full map can't give them.
  xtest::Xvfb server(320, 240, 8);
  xtest::Connection connection(server);
  unsigned long black = BlackPixel(connection.get(), 0), white = WhitePixel(connection.get(), 0);
  ASSERT_EQ(DefaultVisual(connection.get(), 0)->c_class, PseudoColor);

  {
    // With free cells every name is had, so the fallbacks below are not unknown names.
    xtest::ProgramSession session(server.display_name());
    for (int slot = 0; slot < palette_slot_count; ++slot) {
      EXPECT_NE(palette.slot[slot], black) << "free colormap, slot " << slot;
      EXPECT_NE(palette.slot[slot], white) << "free colormap, slot " << slot;
    }
    EXPECT_NE(palette.background, white) << "free colormap, background";
  }

  ASSERT_GT(xtest::fill_default_colormap(connection), 0);
  xtest::set_background(connection, connection.root(), black);
  {
    xtest::ProgramSession session(server.display_name());
    for (int slot = 0; slot < palette_slot_count; ++slot)
      EXPECT_EQ(palette.slot[slot], slot == yellow_slot ? white : black)
          << "full colormap, slot " << slot;
    EXPECT_EQ(palette.background, white) << "full colormap, background";
  }

  xtest::set_background(connection, connection.root(), black);
  auto run = xtest::run(
      {XPURSUIT_FULL_COLORMAP_FRAMES_BINARY, "200", "1", "-display", server.display_name()});
  EXPECT_TRUE(run.exited && run.exit_status == 0) << "full colormap run: " << xtest::describe(run);
  EXPECT_EQ(run.err, "") << "full colormap run";
  EXPECT_EQ(xtest::read_image(connection, connection.root()).count_other_than(white), 0)
      << "full colormap run: the target was not cleared to the white fallback background";
}

} // namespace
