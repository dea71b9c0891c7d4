// SPDX-License-Identifier: MIT
// The host built as a Debug build builds it, where a name defined twice in the program shows
// (each unit keeps its own copy of every inline function, and the linker picks one): it
// refuses a Wayland display that names no socket as the shipped build does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;

struct Build {
  const char *name;
  const char *binary;
};

const Build builds[] = {
    {"this_build", XPURSUIT_DESKTOP_BINARY},
    {"debug_build", XPURSUIT_DESKTOP_DEBUG_BINARY},
};

TEST(DebugHost, RefusesAWaylandDisplayWithoutASocket) {
  char folder_template[] = "/tmp/xpursuit-debug-host-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string runtime = folder_template; // 0700, as XDG_RUNTIME_DIR must be
  for (const Build &build : builds) {
    xtest::ProcessOptions options;
    options.environment = {
        {"WAYLAND_DISPLAY", "none"}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", std::nullopt}};
    xtest::ProcessResult result = xtest::run({build.binary}, options, 10s);
    EXPECT_TRUE(result.exited && result.exit_status == 1)
        << build.name << ": " << xtest::describe(result);
    EXPECT_NE(result.err.find("cannot connect to the Wayland compositor on none"),
              std::string::npos)
        << build.name << ": " << xtest::describe(result);
  }
  std::filesystem::remove_all(runtime);
}

} // namespace
