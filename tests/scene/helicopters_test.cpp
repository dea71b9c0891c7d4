// SPDX-License-Identifier: MIT
// Helicopters: start beside their cars, colours and pictures, drift, and wrapping at the edges.
#include <gtest/gtest.h>

#include <functional>

#include "app/app.h"
#include "chase_screen.h"
#include "display/draw_context.h"

namespace chase_test {
namespace {

// Each start is checked under three seeds, so the helicopter's y is compared with its own car's y
// rather than with a fixed number: even-numbered helicopters start at x 300 and odd ones at x 0,
// all moving right at settings.speed and down by one row.
TEST(HelicopterStart, FivePixelsBelowItsCarAt300Or0) {
  ChaseScreen screen(1024, 768);
  for (unsigned seed : {1u, 2u, 3u}) {
    // Reseeding before each start_scene makes the rand draws, and so the car and helicopter
    // positions, repeat for that seed.
    srand(seed);
    start_scene();
    for (int i = 0; i < ChaseModel::count; ++i) {
      EXPECT_EQ(helicopters[i].x, i % 2 == 0 ? 300 : 0) << "helicopter " << i;
      EXPECT_EQ(helicopters[i].y, cars[i].y + 5) << "helicopter " << i << ", seed " << seed;
      EXPECT_EQ(helicopters[i].dx, settings.speed) << "helicopter " << i;
      EXPECT_EQ(helicopters[i].dy, 1) << "helicopter " << i;
    }
  }
}

TEST(HelicopterDraw, EachInItsSlotColourOddOnesFacingRight) {
  ChaseScreen screen(1024, 768);
  scene_test::Canvas expected(1024, 768, screen.colours.background);
  for (int i = 0; i < ChaseModel::count; ++i) {
    // Helicopter i is placed at x 40 + 160 i and y 300 + 10 i; helicopter 2, for example, sits at
    // (360, 320). Its 32-pixel box is narrower than the 160-pixel spacing, so no two boxes
    // overlap.
    helicopters[i] = {40 + 160 * i, 300 + 10 * i, 2, 1, 0};
    draw_helicopter(i);
    // Odd slots take heli_right and even slots heli_left, each in its own slot colour. This
    // mirrors what draw_helicopter is expected to choose.
    expected.paint(i % 2 == 1 ? heli_right : heli_left, helicopters[i].x, helicopters[i].y,
                   screen.colours.slot[i]);
  }
  xtest::Image image = screen.read();
  for (int i = 0; i < ChaseModel::count; ++i) {
    // Counting mismatches inside each 32 by 32 box names the helicopter that went wrong, before
    // the whole-screen check below.
    int wrong = 0;
    for (int y = helicopters[i].y; y < helicopters[i].y + 32; ++y)
      for (int x = helicopters[i].x; x < helicopters[i].x + 32; ++x)
        wrong += image.at(x, y) != expected.at(x, y);
    EXPECT_EQ(wrong, 0) << "helicopter " << i << ": pixels unlike "
                        << (i % 2 == 1 ? "heli_right" : "heli_left") << " in slot " << i;
  }
  // The full comparison also catches paint outside every box, which the per-box counts cannot see.
  EXPECT_TRUE(scene_test::same_pixels(image, expected)) << "nothing else painted";
}

// One step of helicopter 0 from a state set by hand, with a seed whose first draws are as
// wanted, checked against the model's step and its picture.
struct StepCase {
  const char *name;
  Mover helicopter;
  // The runaway's dx before the step; the helicopter's drift includes it.
  int32_t runaway_dx;
  // A test on the first four draws that the chosen seed must pass, so that each case goes down a
  // known branch.
  std::function<bool(const DrawStream &)> draws;
  int32_t x_after, y_after;
};

// Clears the screen, sets the state by hand, picks a seed, and then steps both the program and the
// model once from that same state. Position, records, draw count and pixels must then all agree.
void check_step(ChaseScreen &screen, const StepCase &c) {
  screen.clear();
  helicopters[0] = c.helicopter;
  runaway.dx = c.runaway_dx;
  unsigned seed = find_seed([&](unsigned s) { return c.draws(DrawStream(s, 4)); });
  ChaseModel model = screen.model(seed);
  model.take_program_records();
  step_helicopter(0);
  model.step_helicopter(0);
  EXPECT_EQ(helicopters[0].x, c.x_after) << c.name;
  EXPECT_EQ(helicopters[0].y, c.y_after) << c.name;
  EXPECT_TRUE(same_records(model)) << c.name;
  EXPECT_TRUE(model.draws.program_is_level()) << c.name;
  EXPECT_TRUE(scene_test::same_pixels(screen.read(), model.stage.canvas())) << c.name;
}

// The branches of the draws: an extra step of its own dx (first draw), and a vertical step
// (third draw).
bool extra(const DrawStream &d) {
  // The first draw's last decimal digit picks the branch: 4 to 9 give the extra step. A draw of
  // 27, for example, ends in 7 and takes it, while 13 ends in 3 and does not.
  return d.value(0) % 10 >= 4;
}
bool no_extra(const DrawStream &d) {
  return !extra(d);
}
bool rises(const DrawStream &d) {
  // The same digit rule, applied to the third draw, decides the vertical step.
  return d.value(2) % 10 >= 4;
}
bool level(const DrawStream &d) {
  return !rises(d);
}
bool extra_level(const DrawStream &d) {
  return extra(d) && level(d);
}
bool no_extra_level(const DrawStream &d) {
  return no_extra(d) && level(d);
}
bool no_extra_rises(const DrawStream &d) {
  return no_extra(d) && rises(d);
}

TEST(HelicopterStep, DriftsWithTheRunawayAndItsOwnDx) {
  // Each case gives x_after as the start x plus runaway dx, plus the helicopter's own dx when
  // extra holds. For example, 400 + 5 - 2 = 403.
  const StepCase cases[] = {
      {"runaway dx 2 alone", {400, 300, 2, 1, 0}, 2, no_extra_level, 402, 300},
      {"runaway dx 2 plus own 2", {400, 300, 2, 1, 0}, 2, extra_level, 404, 300},
      {"runaway dx 2 plus own -2", {400, 300, -2, 1, 0}, 2, extra_level, 400, 300},
      {"runaway dx 5 alone", {400, 300, 2, 1, 0}, 5, no_extra_level, 405, 300},
      {"runaway dx 5 plus own -2", {400, 300, -2, 1, 0}, 5, extra_level, 403, 300},
  };
  ChaseScreen screen(1024, 768);
  for (const StepCase &c : cases)
    check_step(screen, c);
}

TEST(HelicopterStep, WrapsAtEveryEdgeOfThePlayBand) {
  // A value equal to the limit stays and only one past it wraps: 1022 + 2 = 1024 stays, 1023 + 2 =
  // 1025 goes to 0, and -5 + 2 = -3 goes to 1024. Likewise y 0 - 1 becomes 648, 647 + 1 = 648
  // stays, and 648 + 1 = 649 becomes 0.
  const StepCase cases[] = {
      {"x reaching the width stays", {1022, 300, 2, 1, 0}, 2, no_extra_level, 1024, 300},
      {"x past the width goes to 0", {1023, 300, 2, 1, 0}, 2, no_extra_level, 0, 300},
      {"x below 0 goes to the width", {-5, 300, 2, 1, 0}, 2, no_extra_level, 1024, 300},
      {"y 0 stepping up goes to the band's height",
       {400, 0, 2, -1, 0},
       2,
       no_extra_rises,
       402,
       648},
      {"y reaching the band's height stays", {400, 647, 2, 1, 0}, 2, no_extra_rises, 402, 648},
      {"y past the band's height goes to 0", {400, 648, 2, 1, 0}, 2, no_extra_rises, 402, 0},
  };
  ChaseScreen screen(1024, 768); // play band 648 rows
  for (const StepCase &c : cases)
    check_step(screen, c);
}

} // namespace
} // namespace chase_test
