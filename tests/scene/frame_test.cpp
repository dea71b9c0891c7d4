// SPDX-License-Identifier: MIT
// Whole frames: start-up, the first frame, a seeded run held to the model, painting order and
// the shipped program on a server of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include "app/app.h"
#include "chase_screen.h"
#include "display/draw_context.h"
#include "support/process.h"

namespace chase_test {
namespace {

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
  Mover start_cars[6], start_helicopters[6];
  for (int i = 0; i < 6; ++i) {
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
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(cars[i].x, 102) << "car " << i;
    EXPECT_TRUE(box_free_of(screen, 100, start_cars[i].y, screen.marker))
        << "car " << i << " start box";
    EXPECT_TRUE(box_free_of(screen, start_helicopters[i].x, start_helicopters[i].y, screen.marker))
        << "helicopter " << i << " start box";
  }
}

TEST(ChaseFrames, SeededRunMatchesTheModelFrameByFrame) {
  ChaseScreen screen(1024, 768);
  ChaseModel model = screen.model(7);
  ASSERT_TRUE(start_both(model)) << "after start-up";
  int first_crowd_frame = 0;
  Mover cars_before[6], helicopters_before[6];
  for (int frame = 1; frame <= 462; ++frame) {
    std::copy(cars, cars + 6, cars_before);
    std::copy(helicopters, helicopters + 6, helicopters_before);
    int crowds_before = model.crowds_drawn;
    run_frame();
    model.frame();
    ASSERT_TRUE(same_records(model)) << "frame " << frame;
    ASSERT_TRUE(model.draws.program_is_level()) << "frame " << frame;

    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(cars[i].x, cars[0].x) << "frame " << frame << ", car " << i;
      const Mover &h = helicopters[i], &before = helicopters_before[i];
      EXPECT_TRUE(h.x >= before.x || (h.x == 0 && before.x + 4 > 1024))
          << "frame " << frame << ": helicopter " << i << " moved left from " << before.x << " to "
          << h.x;
    }
    if (frame == 411 || frame == 412) {
      EXPECT_EQ(runaway.x, frame == 411 ? 1022 : 0) << "frame " << frame;
    }
    for (int i = 0; frame >= 461 && i < 6; ++i) {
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
    if (frame == 1 || frame == 411 || frame == 412 || frame == 461 || frame == 462 || first_crowd) {
      EXPECT_TRUE(scene_test::same_pixels(screen.read(), model.stage.canvas()))
          << "frame " << frame;
    }
  }
  EXPECT_GT(first_crowd_frame, 0) << "seed 7 should add spectators somewhere in the run";
}

TEST(ChaseFrames, SeededRunMatchesTheModelOnTightAndMissingBands) {
  struct Case {
    int width, height;
  };
  const Case cases[] = {{640, 480}, {1024, 510}, {1024, 120}};
  for (const Case &c : cases) {
    std::string name = screen_name(c.width, c.height);
    ChaseScreen screen(c.width, c.height);
    ChaseModel model = screen.model(9);
    ASSERT_TRUE(start_both(model)) << name << ", after start-up";
    for (int frame = 1; frame <= 150; ++frame) {
      run_frame();
      model.frame();
      ASSERT_TRUE(same_records(model)) << name << ", frame " << frame;
    }
    EXPECT_TRUE(model.draws.program_is_level()) << name;
    EXPECT_TRUE(scene_test::same_pixels(screen.read(), model.stage.canvas())) << name;
  }
}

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
  for (int i = 1; i < 6; ++i) {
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
  for (int i = 0; i < 6; ++i) {
    cars[i] = {20 + 170 * i, 430, 2, 0, i % 2};
    helicopters[i] = {100 + 170 * i, 432, 2, 1, 0};
  }
  runaway = {500, 426, 2, 1, 0};
  auto covered = [](const ChaseModel &m, int (*painter)(int)) {
    int pixels = 0;
    for (int i = 0; i < 6; ++i)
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

TEST(ShippedProgram, PaintsTheSceneInThePlayBandAndClearsItOnStop) {
  xtest::Xvfb server(1024, 768);
  xtest::Connection connection(server);
  unsigned long background = xtest::named_pixel(connection, "gray50");
  xtest::set_background(connection, connection.root(), background);
  const char *names[6] = {"red", "white", "green", "blue", "black", "yellow"};
  std::set<unsigned long> scene_colours;
  for (const char *name : names)
    scene_colours.insert(xtest::named_pixel(connection, name));

  xtest::Process program({XPURSUIT_BINARY, "-display", server.display_name()});
  // Wait until every helicopter colour has shown up at least once on one screenful.
  xtest::Image image;
  std::set<unsigned long> seen;
  for (int attempt = 0; attempt < 100 && seen.size() < 6; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(program.running()) << program.err();
    image = xtest::read_image(connection, connection.root());
    seen.clear();
    for (unsigned long pixel : image.pixels)
      if (scene_colours.count(pixel) != 0)
        seen.insert(pixel);
  }
  EXPECT_EQ(seen.size(), 6u) << "all six colours on the screen";
  int foreign = 0, below_band = 0, in_car_rows = 0;
  for (int y = 0; y < 768; ++y)
    for (int x = 0; x < 1024; ++x) {
      unsigned long pixel = image.at(x, y);
      if (pixel == background)
        continue;
      foreign += scene_colours.count(pixel) == 0;
      // Helicopters reach down to row 648 + 31; nothing else goes that far in seconds.
      below_band += y >= 648 + 32;
      in_car_rows += y >= 100 && y < 392 + 32;
    }
  EXPECT_EQ(foreign, 0) << "pixels in colours the scene doesn't use";
  EXPECT_EQ(below_band, 0) << "pixels below the play band";
  EXPECT_GT(in_car_rows, 6 * 100) << "the cars' rows hold at least the six cars";

  program.send(SIGTERM);
  xtest::ProcessResult result = program.wait();
  EXPECT_TRUE(result.exited && result.exit_status == 0) << xtest::describe(result);
  EXPECT_EQ(xtest::read_image(connection, connection.root()).count_other_than(background), 0)
      << "the root is back to its background";
}

} // namespace
} // namespace chase_test
