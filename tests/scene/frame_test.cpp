// SPDX-License-Identifier: MIT
// Whole frames: start-up, the first frame, a seeded run held to the model, painting order.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.h"
#include "chase_screen.h"
#include "display/draw_context.h"

namespace chase_test {
namespace {

constexpr int count = ChaseModel::count;

bool box_free_of(ChaseScreen &screen, int32_t x, int32_t y, unsigned long pixel) {
  return screen.read_box(x, y).count(pixel) == 0;
}

// Starts the program's scene and the model's; success when their records agree after it.
::testing::AssertionResult start_both(ChaseModel &model) {
  start_scene();
  model.start_scene();
  return same_records(model);
}

TEST(ChaseFrames, StartUpPaintsTheCrowdOnlyAndTheFirstFrameErasesEveryStartBox) {
  ChaseScreen screen(1024, 768);
  ChaseModel model = screen.model(5);
  ASSERT_TRUE(start_both(model)) << "after start-up";
  EXPECT_TRUE(scene_test::same_pixels(screen.read(), model.stage.canvas()))
      << "start-up paints nothing but the crowd";
  const Mover start_runaway = runaway;
  Mover start_cars[count], start_helicopters[count];
  for (int i = 0; i < count; ++i) {
    start_cars[i] = cars[i];
    start_helicopters[i] = helicopters[i];
    EXPECT_EQ(cars[i].x, 100) << "car " << i;
  }
  EXPECT_EQ(runaway.x, 200);
  EXPECT_TRUE(runaway.y >= 80 && runaway.y <= 295) << "start y " << runaway.y;

  // Over a desktop picture every box the frame erases shows as a hole in it.
  screen.fill(screen.marker);
  model.stage.fill(screen.marker);
  run_frame();
  model.frame();
  ASSERT_TRUE(same_records(model)) << "after the first frame";
  EXPECT_TRUE(scene_test::same_pixels(screen.read(), model.stage.canvas())) << "first frame";
  EXPECT_EQ(runaway.x, 202);
  EXPECT_TRUE(runaway.y == start_runaway.y || runaway.y == start_runaway.y + 1)
      << "runaway from y " << start_runaway.y << " to " << runaway.y;
  EXPECT_TRUE(box_free_of(screen, 200, start_runaway.y, screen.marker)) << "runaway start box";
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(cars[i].x, 102) << "car " << i;
    EXPECT_TRUE(box_free_of(screen, 100, start_cars[i].y, screen.marker))
        << "car " << i << " start box";
    EXPECT_TRUE(box_free_of(screen, start_helicopters[i].x, start_helicopters[i].y, screen.marker))
        << "helicopter " << i << " start box";
  }
}

// The model is a second reading of the rules; what it predicts is held to the pixels at the
// frames that matter (the first, the first crowd, the runaway's and the cars' wrap at the right
// edge, and every 50th), and every frame to numbers stated by hand.
TEST(ChaseFrames, SeededRunMatchesTheModelFrameByFrame) {
  ChaseScreen screen(1024, 768);
  ChaseModel model = screen.model(7);
  ASSERT_TRUE(start_both(model)) << "after start-up";
  int first_crowd_frame = 0;
  Mover helicopters_before[count];
  for (int frame = 1; frame <= 462; ++frame) {
    std::copy(helicopters, helicopters + count, helicopters_before);
    int crowds_before = model.crowds_drawn;
    run_frame();
    model.frame();

    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(cars[i].x, cars[0].x) << "frame " << frame << ", car " << i;
      const Mover &h = helicopters[i], &before = helicopters_before[i];
      EXPECT_TRUE(h.x >= before.x || (h.x == 0 && before.x + 4 > 1024))
          << "frame " << frame << ": helicopter " << i << " moved left from " << before.x << " to "
          << h.x;
    }
    if (frame == 411 || frame == 412) {
      EXPECT_EQ(runaway.x, frame == 411 ? 1022 : 0) << "frame " << frame;
    }
    for (int i = 0; frame >= 461 && i < count; ++i) {
      EXPECT_EQ(cars[i].x, frame == 461 ? 1022 : 0) << "frame " << frame << ", car " << i;
      EXPECT_EQ(cars[i].light_phase, i % 2 == 0 ? 1 : 0)
          << "frame " << frame << ", car " << i << ": blue for even cars, red for odd";
      int32_t lane = 100 + 54 * i;
      EXPECT_TRUE(cars[i].y >= lane && cars[i].y < lane + 22)
          << "frame " << frame << ", car " << i << " at y " << cars[i].y;
    }

    bool crowd_added = model.crowds_drawn > crowds_before;
    bool first_crowd = crowd_added && first_crowd_frame == 0;
    if (first_crowd)
      first_crowd_frame = frame;
    if (frame == 1 || frame % 50 == 0 || frame == 411 || frame == 412 || frame == 461 ||
        frame == 462 || first_crowd) {
      ASSERT_TRUE(same_records(model)) << "frame " << frame;
      ASSERT_TRUE(model.draws.program_is_level()) << "frame " << frame;
      ASSERT_TRUE(scene_test::same_pixels(screen.read(), model.stage.canvas()))
          << "frame " << frame;
    }
  }
  EXPECT_GT(first_crowd_frame, 0) << "seed 7 should add spectators somewhere in the run";
}

struct BandCase {
  int width, height;
};

void PrintTo(const BandCase &c, std::ostream *out) {
  *out << screen_name(c.width, c.height);
}

// Bands where lanes overlap (640x480), touch with no room to move (1024x510) or are missing
// (1024x120): each a server of its own.
class TightBands : public testing::TestWithParam<BandCase> {};

TEST_P(TightBands, SeededRunMatchesTheModel) {
  const BandCase &c = GetParam();
  std::string name = screen_name(c.width, c.height);
  ChaseScreen screen(c.width, c.height);
  ChaseModel model = screen.model(9);
  ASSERT_TRUE(start_both(model)) << name << ", after start-up";
  for (int frame = 1; frame <= 150; ++frame) {
    run_frame();
    model.frame();
    if (frame % 50 == 0) {
      ASSERT_TRUE(same_records(model)) << name << ", frame " << frame;
      ASSERT_TRUE(scene_test::same_pixels(screen.read(), model.stage.canvas()))
          << name << ", frame " << frame;
    }
  }
  EXPECT_TRUE(model.draws.program_is_level()) << name;
}

INSTANTIATE_TEST_SUITE_P(Screens, TightBands,
                         testing::Values(BandCase{640, 480}, BandCase{1024, 510},
                                         BandCase{1024, 120}),
                         [](const testing::TestParamInfo<BandCase> &info) {
                           return screen_name(info.param.width, info.param.height);
                         });

// From records set by hand: one frame of the program and one of the model, compared.
void run_one_frame(ChaseScreen &screen, ChaseModel &model) {
  model.take_program_records();
  run_frame();
  model.frame();
  ASSERT_TRUE(same_records(model));
  EXPECT_TRUE(scene_test::same_pixels(screen.read(), model.stage.canvas()));
}

TEST(ChasePaintingOrder, HelicopterOverItsCarNextCarOverItRunawayOverAll) {
  ChaseScreen screen(1024, 768);
  // All four come in at the left edge in this frame, so no erase box cuts into the pile.
  cars[0] = {-2, 200, 2, 0, 0};
  helicopters[0] = {1023, 203, 2, 1, 0};
  cars[1] = {-2, 210, 2, 0, 1};
  runaway = {1022, 190, 2, 1, 0};
  for (int i = 1; i < count; ++i) {
    if (i >= 2)
      cars[i] = {600, 100 + 54 * i, 2, 0, i % 2};
    helicopters[i] = {800, 60 + 90 * i, 2, 1, 0};
  }
  ChaseModel model = screen.model(3);
  run_one_frame(screen, model);
  EXPECT_GT(model.stage.covered(car_painter(0), helicopter_painter(0)), 0)
      << "helicopter 0 lies on car 0";
  EXPECT_GT(model.stage.covered(helicopter_painter(0), car_painter(1)), 0)
      << "car 1 lies on helicopter 0";
  EXPECT_GT(model.stage.covered(car_painter(0), runaway_painter) +
                model.stage.covered(helicopter_painter(0), runaway_painter),
            0)
      << "the runaway lies on car 0 or helicopter 0";
}

TEST(ChasePaintingOrder, SpectatorsAddedInAFrameCoverItsCarsAndHelicoptersNotTheRunaway) {
  ChaseScreen screen(1024, 768);
  // Everyone in the rows just below the lower crowd's base (421).
  for (int i = 0; i < count; ++i) {
    cars[i] = {20 + 170 * i, 430, 2, 0, i % 2};
    helicopters[i] = {100 + 170 * i, 432, 2, 1, 0};
  }
  runaway = {500, 426, 2, 1, 0};
  auto covered = [](const ChaseModel &m, int (*painter)(int)) {
    int pixels = 0;
    for (int i = 0; i < count; ++i)
      pixels += m.stage.covered(painter(i), spectator_painter);
    return pixels;
  };
  auto telling = [&](const ChaseModel &m) {
    return m.crowds_drawn == 1 && covered(m, car_painter) > 0 &&
           covered(m, helicopter_painter) > 0 &&
           m.stage.covered(spectator_painter, runaway_painter) > 0;
  };
  unsigned seed = find_seed([&](unsigned s) {
    ChaseModel trial = screen.model(s);
    trial.take_program_records();
    trial.frame();
    return telling(trial);
  });
  ChaseModel model = screen.model(seed);
  run_one_frame(screen, model);
  EXPECT_TRUE(telling(model)) << "seed " << seed
                              << ": spectators land on a car, a helicopter and the runaway";
}

} // namespace
} // namespace chase_test
