// SPDX-License-Identifier: MIT
// The crowd: where the spectators land, in which colours, and that calls only ever add.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "chase_model.h"
#include "display/draw_context.h"
#include "scene/mover.h"
#include "scene_reference.h"
#include "support/pixels.h"

namespace chase_test {
namespace {

using scene_test::Canvas;
using scene_test::same_pixels;
using scene_test::SceneScreen;
using scene_test::sprite_picture;

// The spectators that `calls` calls place after srand(seed), by the model's crowd rule; the
// generator is left seeded with seed, for the program to draw the same values.
std::vector<Spectator> replay_crowd(unsigned seed, int calls, int width, int height) {
  DrawStream draws(seed, static_cast<size_t>(120 * calls));
  std::vector<Spectator> spectators;
  for (int call = 0; call < calls; ++call) {
    std::vector<Spectator> added = crowd_call(draws, width, height - rows_below_play_band);
    spectators.insert(spectators.end(), added.begin(), added.end());
  }
  return spectators;
}

void paint_crowd(Canvas &canvas, const std::vector<Spectator> &spectators) {
  for (const Spectator &s : spectators) {
    canvas.paint(fan_outline, s.x, s.y, palette.slot[black_slot]);
    canvas.paint(fan_shirt, s.x, s.y, palette.slot[s.shirt]);
  }
}

TEST(Crowd, TheModelsOffsetRunsFrom5To159) {
  EXPECT_EQ(crowd_offset(0), 5);
  EXPECT_EQ(crowd_offset(99), 159);
}

struct CrowdCase {
  const char *name;
  int width, height;
  unsigned seed;
};

void PrintTo(const CrowdCase &c, std::ostream *out) {
  *out << c.name;
}

class SeededCrowd : public testing::TestWithParam<CrowdCase> {};

TEST_P(SeededCrowd, PaintsTheSpectatorsItsDrawsGive) {
  const CrowdCase &c = GetParam();
  SceneScreen screen(c.width, c.height);
  Canvas expected(c.width, c.height, screen.background());
  paint_crowd(expected, replay_crowd(c.seed, 1, c.width, c.height));
  draw_crowd();
  EXPECT_TRUE(same_pixels(screen.window(), expected)) << c.name;
  EXPECT_EQ(screen.x_errors(), 0) << c.name;
}

// The odd height puts the lower base at 277; the narrow screen shows x drawn below width.
INSTANTIATE_TEST_SUITE_P(Screens, SeededCrowd,
                         testing::Values(CrowdCase{"1024x768_seed_1", 1024, 768, 1},
                                         CrowdCase{"1024x768_seed_4242", 1024, 768, 4242},
                                         CrowdCase{"640x481_seed_7", 640, 481, 7}),
                         [](const testing::TestParamInfo<CrowdCase> &info) {
                           return info.param.name;
                         });

// Independent of the replay: the upper boxes have y from -122 to 32 and the lower ones from
// 426 to 580, and fan_outline covers rows 4 to 18 of its box.
TEST(Crowd, PaintsOnlyInTheTwoBandsAndNeverYellow) {
  SceneScreen screen(1024, 768);
  const int upper_last_row = 32 + 18, lower_first_row = 426 + 4, lower_last_row = 580 + 18;
  const unsigned long yellow = palette.slot[yellow_slot];
  for (unsigned seed : {2u, 3u, 5u, 8u, 13u, 21u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    screen.clear();
    srand(seed);
    draw_crowd();
    xtest::Image image = screen.window();
    int upper = 0, lower = 0, stray = 0, yellow_pixels = 0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        unsigned long pixel = image.at(x, y);
        if (pixel == yellow)
          ++yellow_pixels;
        if (pixel == screen.background())
          continue;
        if (y <= upper_last_row)
          ++upper;
        else if (y >= lower_first_row && y <= lower_last_row)
          ++lower;
        else if (++stray == 1)
          ADD_FAILURE() << "painted pixel at (" << x << "," << y << ") outside both bands";
      }
    EXPECT_EQ(stray, 0) << "pixels outside both bands";
    EXPECT_GT(upper, 0) << "nothing in the upper band";
    EXPECT_GT(lower, 0) << "nothing in the lower band";
    EXPECT_EQ(yellow_pixels, 0) << "yellow pixels";
  }
}

TEST(Crowd, SecondCallAddsToTheFirstAndErasesNothing) {
  SceneScreen screen(1024, 768);
  Canvas expected(screen.width(), screen.height(), screen.background());
  // Stripes of scenery across both bands, which a clear of any spectator's box would cut.
  for (int y : {10, 30, 440, 470, 520}) {
    screen.fill(0, y, screen.width(), 6, screen.scenery());
    expected.fill(0, y, screen.width(), 6, screen.scenery());
  }
  paint_crowd(expected, replay_crowd(99, 2, screen.width(), screen.height()));
  draw_crowd();
  draw_crowd();
  EXPECT_TRUE(same_pixels(screen.window(), expected)) << "two calls over striped scenery";
}

TEST(Crowd, BlackShirtMakesAPlainBlackFigure) {
  const int width = 1024, height = 768;
  // The first seed whose crowd has a black-shirted spectator wholly on the screen that no
  // other spectator's box touches.
  unsigned seed = 0;
  Spectator alone{};
  for (unsigned candidate = 1; seed == 0 && candidate < 1000; ++candidate) {
    std::vector<Spectator> crowd = replay_crowd(candidate, 1, width, height);
    for (const Spectator &s : crowd) {
      bool clear = s.shirt == black_slot && s.x <= width - 32 && s.y >= 0;
      for (const Spectator &other : crowd)
        if (&other != &s && std::abs(other.x - s.x) < 32 && std::abs(other.y - s.y) < 32)
          clear = false;
      if (clear) {
        seed = candidate;
        alone = s;
        break;
      }
    }
  }
  ASSERT_NE(seed, 0u) << "no seed below 1000 gives a lone black-shirted spectator";
  SCOPED_TRACE("seed " + std::to_string(seed) + ", spectator at (" + std::to_string(alone.x) + "," +
               std::to_string(alone.y) + ")");

  SceneScreen screen(width, height);
  srand(seed);
  draw_crowd();
  ASSERT_EQ(screen.x_errors(), 0);
  xtest::Image box = xtest::read_image(screen.viewer(), DefaultRootWindow(screen.viewer()), alone.x,
                                       alone.y, 32, 32);
  const std::vector<std::string> outline = sprite_picture(fan_outline);
  int wrong = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      unsigned long want = outline[y][x] == '#' ? palette.slot[black_slot] : screen.background();
      if (box.at(alone.x + x, alone.y + y) != want && ++wrong == 1)
        ADD_FAILURE() << "box pixel (" << x << "," << y << ") is 0x" << std::hex
                      << box.at(alone.x + x, alone.y + y) << ", not 0x" << want;
    }
  EXPECT_EQ(wrong, 0) << "pixels of the figure that are not plain black outline";
}

} // namespace
} // namespace chase_test
