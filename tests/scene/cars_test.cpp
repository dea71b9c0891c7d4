// SPDX-License-Identifier: MIT
// Pursuit cars: the lanes that a reset chooses from, on screens with wide, tight and exact bands.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "chase_screen.h"
#include "display/draw_context.h"

namespace chase_test {
namespace {

constexpr int count = ChaseModel::count;

struct LaneCase {
  int width, height;
  int32_t band;
  int32_t first_low, first_high; // car 0's y range
  int32_t last_low, last_high;   // the last car's
  bool overlapping;              // a car's box can reach into the next lane's range
  bool draws;                    // whether a reset takes a random number
};

void PrintTo(const LaneCase &c, std::ostream *out) {
  *out << screen_name(c.width, c.height);
}

// A reset reads nothing of the server but the play band's height: the fixture sets that
// field alone, and puts the drawing state back afterwards.
class CarLanes : public testing::TestWithParam<LaneCase> {
protected:
  void SetUp() override {
    draw_context.width = GetParam().width;
    draw_context.play_height = GetParam().height - rows_below_play_band;
  }
  void TearDown() override { draw_context = DrawContext{}; }
};

TEST_P(CarLanes, EveryResetPlacesTheCarInItsLane) {
  const LaneCase &c = GetParam();
  std::string name = screen_name(c.width, c.height);
  ASSERT_EQ(ChaseModel(c.width, c.height, Colours{}, 1, 0).band(), c.band) << name;
  int32_t span = c.band == 32 ? 1 : std::abs(c.band - 32);
  int32_t lowest[count], highest[count];
  srand(2);
  for (int i = 0; i < count; ++i) {
    lowest[i] = INT32_MAX;
    highest[i] = INT32_MIN;
    int32_t lane = 100 + c.band * i;
    for (int k = 0; k < 400; ++k) {
      cars[i] = {-7, -7, -7, -7, -7};
      reset_car(i);
      ASSERT_TRUE(cars[i].y >= lane && cars[i].y < lane + span)
          << name << ": car " << i << " at y " << cars[i].y;
      lowest[i] = std::min(lowest[i], cars[i].y);
      highest[i] = std::max(highest[i], cars[i].y);
    }
    EXPECT_EQ(lowest[i], lane) << name << ": car " << i;
    EXPECT_EQ(highest[i], lane + span - 1) << name << ": car " << i;
    EXPECT_EQ(cars[i].x, 100) << name << ": car " << i;
    EXPECT_EQ(cars[i].dx, settings.speed) << name << ": car " << i;
    EXPECT_EQ(cars[i].dy, 0) << name << ": car " << i;
    EXPECT_EQ(cars[i].light_phase, i % 2) << name << ": car " << i;
  }
  EXPECT_EQ(lowest[0], c.first_low) << name;
  EXPECT_EQ(highest[0], c.first_high) << name;
  EXPECT_EQ(lowest[count - 1], c.last_low) << name;
  EXPECT_EQ(highest[count - 1], c.last_high) << name;
  for (int i = 0; i + 1 < count; ++i)
    EXPECT_EQ(highest[i] + 32 > lowest[i + 1], c.overlapping) << name << ": car " << i;

  // The draw, or none, is the one the rule asks for.
  ChaseModel model(c.width, c.height, Colours{}, 5, 0);
  model.take_program_records();
  for (int i = 0; i < count; ++i) {
    reset_car(i);
    model.reset_car(i);
  }
  EXPECT_TRUE(same_records(model)) << name;
  EXPECT_TRUE(model.draws.program_is_level()) << name;
  EXPECT_EQ(model.draws.used(), c.draws ? 6u : 0u) << name;
}

INSTANTIATE_TEST_SUITE_P(Screens, CarLanes,
                         testing::Values(LaneCase{1024, 768, 54, 100, 121, 370, 391, false, true},
                                         LaneCase{640, 480, 30, 100, 101, 250, 251, true,
                                                  true}, // rand() % -2
                                         // lanes touch, no room to move
                                         LaneCase{1024, 510, 32, 100, 100, 260, 260, false, false},
                                         LaneCase{1024, 504, 32, 100, 100, 260, 260, false, false},
                                         LaneCase{1024, 515, 32, 100, 100, 260, 260, false, false},
                                         // no road: all lanes start at 100
                                         LaneCase{1024, 120, 0, 100, 131, 100, 131, true, true}),
                         [](const testing::TestParamInfo<LaneCase> &info) {
                           return screen_name(info.param.width, info.param.height);
                         });

} // namespace
} // namespace chase_test
