// SPDX-License-Identifier: MIT
// The runaway vehicle: where it starts, how it leaves at the right edge, the clamp at the top.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "chase_screen.h"
#include "display/draw_context.h"

namespace chase_test {
namespace {

struct StartCase {
  int height;
  int32_t lowest, highest; // start y over many draws
};

void PrintTo(const StartCase &c, std::ostream *out) {
  *out << screen_name(1024, c.height);
}

// The start reads nothing of the server but the play band's height: the fixture sets that
// field alone, and puts the drawing state back afterwards.
class RunawayStart : public testing::TestWithParam<StartCase> {
protected:
  void SetUp() override {
    draw_context.width = 1024;
    draw_context.play_height = GetParam().height - rows_below_play_band;
  }
  void TearDown() override { draw_context = DrawContext{}; }
};

TEST_P(RunawayStart, StartsAtX200InTheUpperThirdOfThePlayBand) {
  const StartCase &c = GetParam();
  std::string name = screen_name(1024, c.height);
  srand(1);
  int32_t lowest = INT32_MAX, highest = INT32_MIN;
  for (int k = 0; k < 3000; ++k) {
    init_runaway();
    ASSERT_TRUE(runaway.y >= c.lowest && runaway.y <= c.highest)
        << name << ": start y " << runaway.y;
    lowest = std::min(lowest, runaway.y);
    highest = std::max(highest, runaway.y);
  }
  EXPECT_EQ(lowest, c.lowest) << name;
  EXPECT_EQ(highest, c.highest) << name;
  EXPECT_EQ(runaway.x, 200) << name;
  EXPECT_EQ(runaway.dx, settings.speed) << name;
  EXPECT_EQ(runaway.dy, 1) << name;

  // The draw, or none, is the one the rule asks for.
  for (unsigned seed : {3u, 11u}) {
    ChaseModel model(1024, c.height, Colours{}, seed, 0);
    model.take_program_records();
    init_runaway();
    model.init_runaway();
    EXPECT_TRUE(same_records(model)) << name << ", seed " << seed;
    EXPECT_TRUE(model.draws.program_is_level()) << name << ", seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, RunawayStart,
                         testing::Values(
                             // play band 648: y = 80 + a draw below 216
                             StartCase{768, 80, 295},
                             // a third of 3 rows still takes a draw, below 1
                             StartCase{123, 80, 80},
                             // no third at all: no draw, the top of the range
                             StartCase{120, 80, 80}),
                         [](const testing::TestParamInfo<StartCase> &info) {
                           return screen_name(1024, info.param.height);
                         });

// The first seed whose opening draws are as wanted. The cases keep the crowd's draw below 96
// so that a step paints nothing but the vehicle.
unsigned seed_for(const std::function<bool(const DrawStream &)> &wanted) {
  return find_seed([&](unsigned seed) { return wanted(DrawStream(seed, 8)); });
}

TEST(RunawayStep, PaintedAt1022ComesBackAtTheLeftEdgeNext) {
  ChaseScreen screen(1024, 768);
  runaway = {1020, 300, 2, 1, 0};
  unsigned seed =
      seed_for([](const DrawStream &d) { return d.value(2) % 100 < 96 && d.value(5) % 100 < 96; });
  ChaseModel model = screen.model(seed);
  model.take_program_records();

  step_runaway();
  model.step_runaway();
  EXPECT_EQ(runaway.x, 1022);
  EXPECT_TRUE(same_records(model)) << "first step";
  EXPECT_TRUE(scene_test::same_pixels(screen.read(), model.stage.canvas())) << "at 1022";

  int32_t y_before = runaway.y;
  step_runaway();
  model.step_runaway();
  EXPECT_EQ(runaway.x, 0) << "1024 is not less than the width";
  EXPECT_TRUE(same_records(model)) << "second step";
  xtest::Image screen_after = screen.read();
  EXPECT_TRUE(scene_test::same_pixels(screen_after, model.stage.canvas())) << "at 0";
  xtest::Image old_box = screen.read_box(1022, y_before);
  EXPECT_EQ(old_box.count_other_than(screen.colours.background), 0) << "the box at 1022 is erased";
  EXPECT_TRUE(model.draws.program_is_level());
}

TEST(RunawayStep, ClampedAtTheTopWithoutTurning) {
  struct Case {
    const char *name;
    int32_t y, dy;
    std::function<bool(const DrawStream &)> draws;
    int32_t y_after, dy_after;
  };
  const Case cases[] = {
      {"up from 0, no turn", 0, -1,
       [](const DrawStream &d) {
         return d.value(0) % 10 >= 4 && d.value(1) % 100 < 81 && d.value(2) % 100 < 96;
       },
       0, -1},
      {"up from 0, then a random turn", 0, -1,
       [](const DrawStream &d) {
         return d.value(0) % 10 >= 4 && d.value(1) % 100 >= 81 && d.value(2) % 100 < 96;
       },
       0, 1},
      {"up from 1 to 0", 1, -1,
       [](const DrawStream &d) {
         return d.value(0) % 10 >= 4 && d.value(1) % 100 < 81 && d.value(2) % 100 < 96;
       },
       0, -1},
  };
  ChaseScreen screen(1024, 768);
  for (const Case &c : cases) {
    screen.clear();
    runaway = {500, c.y, 2, c.dy, 0};
    ChaseModel model = screen.model(seed_for(c.draws));
    model.take_program_records();
    step_runaway();
    model.step_runaway();
    EXPECT_EQ(runaway.y, c.y_after) << c.name;
    EXPECT_EQ(runaway.dy, c.dy_after) << c.name;
    EXPECT_TRUE(same_records(model)) << c.name;
    EXPECT_TRUE(scene_test::same_pixels(screen.read(), model.stage.canvas()))
        << c.name << ": painted at y = 0";
  }
}

} // namespace
} // namespace chase_test
