// SPDX-License-Identifier: MIT
// A second, independent reading of the chase rules: records, random draws and painted pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

// GoogleTest before Xlib, whose macros (None, Bool) would clash with its names.
#include "scene_reference.h"
#include "scene/mover.h"

namespace chase_test {

// ---- Random draws -------------------------------------------------------------

// The values rand() yields after srand(seed), handed out in the order the rules ask for them.
// Recording them re-seeds the generator, so the program's next draws are the same values.
class DrawStream {
public:
  explicit DrawStream(unsigned seed, size_t count = size_t{1} << 16);

  int32_t below(int32_t n) { return values_.at(used_++) % n; }
  int value(size_t index) const { return values_.at(index); }
  size_t used() const { return used_; }

  // True when the program's generator has handed out exactly used() values. Consumes one
  // draw to look and then puts the generator back where it was.
  bool program_is_level() const;

private:
  unsigned seed_;
  std::vector<int> values_;
  size_t used_ = 0;
};

// The first seed from 1 up for which fits(seed) holds; throws when there is none.
unsigned find_seed(const std::function<bool(unsigned)> &fits);

// ---- Reference painting -------------------------------------------------------

// Who painted a pixel last, so a case can tell which actor covered which.
constexpr int no_painter = 0;
constexpr int spectator_painter = 1;
inline int car_painter(int i) {
  return 10 + i;
}
inline int helicopter_painter(int i) {
  return 20 + i;
}
constexpr int runaway_painter = 30;

// A canvas that also remembers, per pixel, the painter on top, and counts the pixels where
// one painter's layer landed on another's.
class Stage {
public:
  Stage(int width, int height, unsigned long fill, unsigned long background);

  void erase_box(int32_t x, int32_t y); // a 32 x 32 box back to the window background
  void layer(SpriteId sprite, int32_t x, int32_t y, unsigned long pixel, int painter);
  void fill(unsigned long pixel); // everything, as a desktop picture would; no painter

  const scene_test::Canvas &canvas() const { return canvas_; }
  // Pixels where upper's layer landed on lower's.
  int covered(int lower, int upper) const;

private:
  scene_test::Canvas canvas_;
  unsigned long background_;
  std::vector<int> painters_;
  std::map<std::pair<int, int>, int> covers_;
};

// ---- The crowd ------------------------------------------------------------------

// One spectator as a crowd call places it: its box and its shirt's palette slot.
struct Spectator {
  int32_t x, y;
  int shirt;
};

// The offset of a spectator from its crowd's base for a draw u below 100.
int32_t crowd_offset(int32_t u);

// The 40 spectators of one crowd call on a screen of width x play_height, taking their draws
// from the stream: per spectator x, the offset, the shirt; even ones go above the upper base,
// odd ones below the lower base.
std::vector<Spectator> crowd_call(DrawStream &draws, int32_t width, int32_t play_height);

// ---- The scene ------------------------------------------------------------------

// Pixels of the palette slots (red, white, green, blue, black, yellow) and of the target's
// background.
struct Colours {
  unsigned long slot[palette_slot_count] = {};
  unsigned long background = 0;
  unsigned long red() const { return slot[red_slot]; }
  unsigned long white() const { return slot[white_slot]; }
  unsigned long blue() const { return slot[blue_slot]; }
  unsigned long black() const { return slot[black_slot]; }
};

// The whole scene on a screen of width x height, drawing from a stream seeded with seed and
// painting on a stage that starts filled with initial_fill.
class ChaseModel {
public:
  ChaseModel(int32_t width, int32_t height, const Colours &colours, unsigned seed,
             unsigned long initial_fill);

  void start_scene();
  void frame();

  void draw_crowd();
  void init_runaway();
  void step_runaway();
  void draw_runaway();
  void reset_car(int i);
  void step_car(int i);
  void draw_car(int i);
  void init_helicopter(int i);
  void step_helicopter(int i);
  // One axis of a helicopter's drift: six draws in ten a step, wrapping past 0 or limit to
  // the other edge, one in ten a turn.
  void drift(int32_t &position, int32_t &step, int32_t limit);
  void draw_helicopter(int i);

  // The height of one lane.
  int32_t band() const { return play_height / 2 / count; }

  // Continues from the program's records as they are now.
  void take_program_records();

  static constexpr int count = settings.pursuer_count;
  int32_t width, play_height;
  Colours colours;
  DrawStream draws;
  Stage stage;
  Mover cars[count] = {};
  Mover helicopters[count] = {};
  Mover runaway = {};
  int crowds_drawn = 0;
};

// Success when the program's cars, helicopters and runaway hold the model's values.
::testing::AssertionResult same_records(const ChaseModel &model);

} // namespace chase_test
