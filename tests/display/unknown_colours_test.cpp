// SPDX-License-Identifier: MIT
// A build whose green, yellow and background names the server doesn't know: the fallbacks.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include "display/draw_context.h"
#include "support/pixels.h"
#include "support/session.h"
#include "support/xvfb.h"

namespace {

TEST(UnknownColours, EachFallsBackToTheScreensBlackOrWhite) {
  xtest::Xvfb server(320, 240);
  xtest::Connection connection(server);
  unsigned long black = BlackPixel(connection.get(), 0), white = WhitePixel(connection.get(), 0);
  xtest::set_background(connection, connection.root(), xtest::named_pixel(connection, "navy"));

  xtest::ProgramSession session(server.display_name());
  const struct {
    const char *name;
    unsigned long got, expected;
  } slots[] = {
      {"red (known)", palette.slot[red_slot], xtest::named_pixel(connection, "red")},
      {"white (known)", palette.slot[white_slot], white},
      {"green (unknown)", palette.slot[green_slot], black},
      {"blue (known)", palette.slot[blue_slot], xtest::named_pixel(connection, "blue")},
      {"black (known)", palette.slot[black_slot], black},
      {"yellow (unknown)", palette.slot[yellow_slot], white},
      {"background (unknown)", palette.background, white},
  };
  for (const auto &slot : slots)
    EXPECT_EQ(slot.got, slot.expected) << slot.name;
  // Rows 51 to 161, where the first crowd doesn't reach on a 240-row screen.
  EXPECT_EQ(
      xtest::read_image(connection, connection.root(), 0, 51, 320, 111).count_other_than(white), 0)
      << "the white fallback background was not applied to the target at start-up";
}

} // namespace
