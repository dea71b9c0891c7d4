// SPDX-License-Identifier: MIT
// The program's own start-up, run in the test process against a private server.
#pragma once

#include <string>

namespace xtest {

// Runs the program's own set_up (target, sprites, palette and GC, the first crowd and the
// actors' places, the events it selects), waits until the server has done it, and closes
// the connection again on destruction. The program-wide records are the program's own, so
// only one session may be open at a time.
class ProgramSession {
public:
  explicit ProgramSession(const std::string &display_name);
  ~ProgramSession();
  ProgramSession(const ProgramSession &) = delete;
  ProgramSession &operator=(const ProgramSession &) = delete;

  // Flushes the program's connection and waits until the server has done it all.
  void sync() const;
};

} // namespace xtest
