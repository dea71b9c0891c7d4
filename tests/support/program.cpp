// SPDX-License-Identifier: MIT
// Waiting for and reading what the running program shows: stdout lines, handlers, pixels.
#include "support/program.h"

#include <signal.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/patience.h"
#include "support/pixels.h"

namespace xtest {

std::string caught_signal_line(int signal_number) {
  return "Caught Signal [" + std::to_string(signal_number) + "]\n";
}

// Reads a line such as "SigCgt:" followed by a hex mask. stoull skips the tab after the colon.
// nullopt when the process or the field is gone.
std::optional<unsigned long long> signal_mask(pid_t pid, const std::string &field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":"))
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return std::nullopt;
}

bool wait_for_handlers(Process &program, std::chrono::milliseconds timeout) {
  // All three of SIGHUP, SIGINT and SIGTERM must be caught, not just one.
  const unsigned long long wanted = signal_bit(SIGHUP) | signal_bit(SIGINT) | signal_bit(SIGTERM);
  bool ready = false;
  // Polled finely: a case that signals a set delay after the handlers appear means it.
  eventually(
      [&] {
        std::optional<unsigned long long> caught = signal_mask(program.pid(), "SigCgt");
        // An unreadable mask or an ended program stops the wait with ready still false.
        if (!caught || !program.running())
          return true;
        ready = (*caught & wanted) == wanted;
        return ready;
      },
      timeout, 200us);
  return ready;
}

bool painted(Display *display, Drawable drawable, unsigned long background, int x, int y, int width,
             int height) {
  // Any pixel other than the background counts as painted.
  return read_image(display, drawable, x, y, width, height).count_other_than(background) > 0;
}

bool paints(Process &program, Display *display, Drawable drawable, unsigned long background, int x,
            int y, int width, int height) {
  bool seen = false;
  eventually(
      [&] {
        seen = painted(display, drawable, background, x, y, width, height);
        // The wait stops early once the program has ended.
        return seen || !program.running();
      },
      10s, 20ms);
  // What it painted just before it ended still counts.
  return seen || painted(display, drawable, background, x, y, width, height);
}

bool keeps_animating(Display *display, Drawable drawable) {
  // The whole drawable is compared against this first picture; true at the first change within 10
  // s.
  std::vector<unsigned long> before = read_image(display, drawable).pixels;
  return eventually([&] { return read_image(display, drawable).pixels != before; }, 10s, 20ms);
}

testing::AssertionResult ended_cleanly(const ProcessResult &result,
                                       const std::string &expected_out) {
  // Stdout must match exactly and stderr be empty; a program ended by a signal fails, since exited
  // is false.
  if (result.exited && result.exit_status == 0 && result.out == expected_out && result.err == "")
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << describe(result) << "\nexpected exit 0, stdout \""
                                     << expected_out << "\" and nothing on stderr";
}

} // namespace xtest
