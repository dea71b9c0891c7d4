// SPDX-License-Identifier: MIT
// The chase rules read a second time, as a model the program's records and pixels must match.
#include "chase_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace chase_test {

// Records count values of rand() after srand(seed), then seeds again so the program's own calls to
// rand() yield those same values in the same order. Taking more than count draws throws
// std::out_of_range from values_.at.
DrawStream::DrawStream(unsigned seed, size_t count) : seed_(seed) {
  srand(seed);
  values_.reserve(count);
  for (size_t k = 0; k < count; ++k)
    values_.push_back(rand());
  srand(seed);
}

// Takes the program's next rand() value and compares it with values_[used_]. It then seeds again
// and discards used_ values, which leaves the generator at position used_ whatever the outcome.
bool DrawStream::program_is_level() const {
  int next = rand();
  srand(seed_);
  for (size_t k = 0; k < used_; ++k)
    rand();
  return next == values_.at(used_);
}

// Tries seeds 1 to 99999 in rising order, so a case gets the same seed on every run.
unsigned find_seed(const std::function<bool(unsigned)> &fits) {
  for (unsigned seed = 1; seed < 100000; ++seed)
    if (fits(seed))
      return seed;
  throw std::runtime_error("no seed gives the draws this case needs");
}

// ---- Stage ------------------------------------------------------------------------

namespace {

// Fetches each sprite's rows once and caches them for later calls; sprite must be below
// sprite_count.
const std::vector<std::string> &picture(SpriteId sprite) {
  static std::vector<std::string> pictures[sprite_count];
  if (pictures[sprite].empty())
    pictures[sprite] = scene_test::sprite_picture(sprite);
  return pictures[sprite];
}

} // namespace

Stage::Stage(int width, int height, unsigned long fill, unsigned long background)
    : canvas_(width, height, fill), background_(background),
      painters_(static_cast<size_t>(width) * static_cast<size_t>(height), no_painter) {}

// Clears the painter record over the same clipped box, so a later layer on erased pixels counts as
// no cover. For example, x = -2 clears columns 0 to 29.
void Stage::erase_box(int32_t x, int32_t y) {
  canvas_.fill(x, y, 32, 32, background_);
  for (int py = std::max(y, 0); py < std::min(y + 32, canvas_.height()); ++py)
    for (int px = std::max(x, 0); px < std::min(x + 32, canvas_.width()); ++px)
      painters_[py * canvas_.width() + px] = no_painter;
}

// Only '#' cells inside the canvas are recorded. Two layers by the same painter, such as an
// outline and its shirt, never count as a cover.
void Stage::layer(SpriteId sprite, int32_t x, int32_t y, unsigned long pixel, int painter) {
  const std::vector<std::string> &rows = picture(sprite);
  canvas_.paint(rows, x, y, pixel);
  for (int row = 0; row < static_cast<int>(rows.size()); ++row)
    for (int column = 0; column < static_cast<int>(rows[row].size()); ++column) {
      int px = x + column, py = y + row;
      if (rows[row][column] != '#' || px < 0 || py < 0 || px >= canvas_.width() ||
          py >= canvas_.height())
        continue;
      int &on_top = painters_[py * canvas_.width() + px];
      if (on_top != no_painter && on_top != painter)
        ++covers_[{on_top, painter}];
      on_top = painter;
    }
}

// A desktop picture is no actor, so every pixel is left with no painter on top.
void Stage::fill(unsigned long pixel) {
  canvas_.fill(0, 0, canvas_.width(), canvas_.height(), pixel);
  std::fill(painters_.begin(), painters_.end(), no_painter);
}

// The order of the pair matters: (lower, upper). A pair that never met gives 0.
int Stage::covered(int lower, int upper) const {
  auto found = covers_.find({lower, upper});
  return found == covers_.end() ? 0 : found->second;
}

// ---- The scene --------------------------------------------------------------------

ChaseModel::ChaseModel(int32_t width, int32_t height, const Colours &colours, unsigned seed,
                       unsigned long initial_fill)
    : width(width), play_height(height - rows_below_play_band), colours(colours), draws(seed),
      stage(width, height, initial_fill, colours.background) {}

// Matches the program's draw order on the shared stream: the crowd, then each car before its
// helicopter, then the runaway. init_helicopter reads cars[i].y, so reset_car must run first.
void ChaseModel::start_scene() {
  draw_crowd();
  for (int i = 0; i < count; ++i) {
    reset_car(i);
    init_helicopter(i);
  }
  init_runaway();
}

// The runaway steps last. It is painted over the pursuers, and a crowd it calls covers this
// frame's cars and helicopters but not the runaway, which is drawn afterwards.
void ChaseModel::frame() {
  for (int i = 0; i < count; ++i) {
    step_car(i);
    step_helicopter(i);
  }
  step_runaway();
}

// Truncates 5·e^(0.035u). For u = 0 the result is 5; for u = 99 it is 5·31.97 = 159.9, which
// truncates to 159.
int32_t crowd_offset(int32_t u) {
  return static_cast<int32_t>(std::exp(u * 3.5 / 100) * 5);
}

std::vector<Spectator> crowd_call(DrawStream &draws, int32_t width, int32_t play_height) {
  // Half the screen's height plus 37.
  int32_t lower_base = (play_height + rows_below_play_band) / 2 + 37;
  std::vector<Spectator> spectators;
  // Each spectator takes three draws in the order x, offset, shirt, so one call uses 120. Even
  // spectators get y from 32 down to -122.
  for (int i = 0; i < 40; ++i) {
    int32_t x = draws.below(width);
    int32_t offset = crowd_offset(draws.below(100));
    int32_t y = i % 2 == 0 ? 37 - offset : lower_base + offset;
    spectators.push_back({x, y, draws.below(5)});
  }
  return spectators;
}

void ChaseModel::draw_crowd() {
  for (const Spectator &s : crowd_call(draws, width, play_height)) {
    stage.layer(fan_outline, s.x, s.y, colours.black(), spectator_painter);
    stage.layer(fan_shirt, s.x, s.y, colours.slot[s.shirt], spectator_painter);
  }
  // Counts one per call, whether it comes from start_scene or from a runaway step.
  ++crowds_drawn;
}

void ChaseModel::init_runaway() {
  // A band too low for a third to exist starts the runaway at the top of its range.
  int32_t third = play_height / 3;
  // When third is 0 no draw is taken, which keeps the stream aligned with the program's. Otherwise
  // y runs from 80 to 79 + third.
  runaway = {200, third == 0 ? 80 : draws.below(third) + 80, settings.speed, 1, 0};
}

// Takes three draws every frame, in the order y step, turn and crowd, plus 120 more when a crowd
// is added. y is clamped at 0 only. x wraps once it reaches width: 1022 + 2 = 1024 becomes 0 on a
// 1024-wide screen.
void ChaseModel::step_runaway() {
  Mover &r = runaway;
  if (r.x >= 0)
    stage.erase_box(r.x, r.y);
  r.x += r.dx;
  if (draws.below(10) >= 4)
    r.y += r.dy;
  if (r.y < 0)
    r.y = 0;
  if (draws.below(100) >= 81)
    r.dy = -r.dy;
  if (draws.below(100) >= 96)
    draw_crowd();
  if (r.x >= width)
    r.x = 0;
  draw_runaway();
}

void ChaseModel::draw_runaway() {
  stage.layer(runaway_body, runaway.x, runaway.y, colours.white(), runaway_painter);
  stage.layer(runaway_detail, runaway.x, runaway.y, colours.black(), runaway_painter);
}

void ChaseModel::reset_car(int i) {
  // A band of exactly 32 rows leaves the box no room to move: it sits at the lane's top.
  int32_t offset = band() == 32 ? 0 : draws.below(band() - 32);
  cars[i] = {100, offset + band() * i + 100, settings.speed, 0, i % 2};
}

void ChaseModel::step_car(int i) {
  Mover &c = cars[i];
  if (c.x >= 0)
    stage.erase_box(c.x, c.y);
  c.x += c.dx;
  // reset_car takes a fresh lane draw and sets x to 100, which the next line replaces with 0.
  if (c.x >= width) {
    reset_car(i);
    c.x = 0;
  }
  // The flip comes after any reset, so a reset car shows the opposite phase of i % 2 in the same
  // frame.
  c.light_phase = 1 - c.light_phase;
  draw_car(i);
}

void ChaseModel::draw_car(int i) {
  const Mover &c = cars[i];
  stage.layer(car_body, c.x, c.y, colours.black(), car_painter(i));
  stage.layer(car_markings, c.x, c.y, colours.white(), car_painter(i));
  stage.layer(car_light, c.x, c.y, c.light_phase == 0 ? colours.red() : colours.blue(),
              car_painter(i));
}

void ChaseModel::init_helicopter(int i) {
  // Takes no draws: even helicopters start at x 300, odd ones at 0, each 5 rows below its car.
  helicopters[i] = {i % 2 == 0 ? 300 : 0, cars[i].y + 5, settings.speed, 1, 0};
}

void ChaseModel::step_helicopter(int i) {
  Mover &h = helicopters[i];
  if (h.x >= 0)
    stage.erase_box(h.x, h.y);
  // The helicopter is carried first by the runaway's dx, then drifts on x and then y, which takes
  // four draws per frame.
  h.x += runaway.dx;
  drift(h.x, h.dx, width);
  drift(h.y, h.dy, play_height);
  draw_helicopter(i);
}

// The turn draw is taken on every call. A position equal to limit stays put; only one past it
// wraps to 0.
void ChaseModel::drift(int32_t &position, int32_t &step, int32_t limit) {
  if (draws.below(10) >= 4)
    position += step;
  if (position < 0)
    position = limit;
  else if (position > limit)
    position = 0;
  if (draws.below(10) == 9)
    step = -step;
}

void ChaseModel::draw_helicopter(int i) {
  const Mover &h = helicopters[i];
  // colours.slot[i] needs i below palette_slot_count.
  stage.layer(i % 2 == 1 ? heli_right : heli_left, h.x, h.y, colours.slot[i],
              helicopter_painter(i));
}

// Copies the program's global records so a case can place actors by hand; the draw stream is left
// untouched.
void ChaseModel::take_program_records() {
  for (int i = 0; i < count; ++i) {
    cars[i] = ::cars[i];
    helicopters[i] = ::helicopters[i];
  }
  runaway = ::runaway;
}

namespace {

std::string text(const Mover &m) {
  std::ostringstream out;
  out << "(x " << m.x << ", y " << m.y << ", dx " << m.dx << ", dy " << m.dy << ", phase "
      << m.light_phase << ")";
  return out.str();
}

// Light phase counts only for cars; helicopters and the runaway are compared without it.
bool same(const Mover &a, const Mover &b, bool with_phase) {
  return a.x == b.x && a.y == b.y && a.dx == b.dx && a.dy == b.dy &&
         (!with_phase || a.light_phase == b.light_phase);
}

} // namespace

::testing::AssertionResult same_records(const ChaseModel &model) {
  // Collects every mismatch before reporting, rather than stopping at the first.
  std::ostringstream differences;
  for (int i = 0; i < ChaseModel::count; ++i) {
    if (!same(::cars[i], model.cars[i], true))
      differences << " car " << i << " is " << text(::cars[i]) << ", the model's "
                  << text(model.cars[i]) << ";";
    if (!same(::helicopters[i], model.helicopters[i], false))
      differences << " helicopter " << i << " is " << text(::helicopters[i]) << ", the model's "
                  << text(model.helicopters[i]) << ";";
  }
  if (!same(::runaway, model.runaway, false))
    differences << " the runaway is " << text(::runaway) << ", the model's " << text(model.runaway)
                << ";";
  if (differences.str().empty())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "records differ:" << differences.str();
}

} // namespace chase_test
