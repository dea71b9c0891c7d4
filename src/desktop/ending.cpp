// SPDX-License-Identifier: MIT
// The patience given to children asked to end, measured by the CPU time they use meanwhile.
#include "desktop/ending.h"

#include <fstream>
#include <sstream>
#include <string>

namespace desktop {

namespace {

long long total_ticks(const std::vector<pid_t> &pids) {
  long long total = 0;
  for (pid_t pid : pids) {
    long long ticks = cpu_ticks(pid);
    total += ticks > 0 ? ticks : 0;
  }
  return total;
}

} // namespace

long long cpu_ticks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (pid <= 0 || !std::getline(file, stat)) {
    return -1;
  }
  // The name in parentheses may hold spaces and parentheses of its own: the fields
  // proper start after the last ')'. Then the state (field 3) up to stime (field 15).
  size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream fields(stat.substr(close + 1));
  std::string skipped;
  for (int field = 3; field <= 13 && fields >> skipped; ++field) {
  }
  long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) {
    return -1;
  }
  return utime + stime;
}

EndWatch watch_end(const std::vector<pid_t> &pids) {
  TimePoint now = Clock::now();
  return {now + idle_end_patience, now + longest_end, total_ticks(pids)};
}

EndVerdict look_at_end(EndWatch &watch, const std::vector<pid_t> &pids) {
  TimePoint now = Clock::now();
  if (now >= watch.give_up_at) {
    return EndVerdict::too_long;
  }
  // Less than before is work too: one of them ended.
  long long ticks = total_ticks(pids);
  if (ticks == watch.ticks) {
    return EndVerdict::idle;
  }
  watch.ticks = ticks;
  watch.look_at = std::min(now + idle_end_patience, watch.give_up_at);
  return EndVerdict::waiting;
}

std::string end_patience_text(EndVerdict verdict) {
  auto seconds = [](Duration d) {
    return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count());
  };
  return verdict == EndVerdict::idle ? "did nothing for " + seconds(idle_end_patience) + " s"
                                     : "did not end within " + seconds(longest_end) + " s";
}

} // namespace desktop
