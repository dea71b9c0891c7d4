// SPDX-License-Identifier: MIT
// xpursuit-bench: the program's own start-up and frames, with a callgrind window and RSS probes.
//
//   xpursuit-bench FRAMES [-seed S] [-measure FROM COUNT] [-rss-at N]... [-display NAME]
//
// Runs exactly FRAMES frames of the no-delay build (the library's own set_up and run_frame,
// as xpursuit-frames does), seeded with S (default 1). Frames FROM to FROM + COUNT - 1 (from
// 0) run with callgrind's instrumentation on, so a run under
// "valgrind --tool=callgrind --instr-atstart=no" counts those frames and nothing of the
// start-up, the frames before them or the shutdown; outside valgrind the toggles cost nothing.
// After frame N of each -rss-at (counted from 1) it prints "rss N KB". At the end it prints the
// window's frame count, the requests it issued (from Xlib's sequence numbers) and how many of
// its frames added spectators.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/app.h"
#include "display/draw_context.h"
#include "tools/proc_status.h"

// A frame that adds 40 spectators issues 160 more requests than the 65 of an ordinary one;
// Xlib adds one GetInputFocus round trip about every 65536 requests, which is not a crowd.
constexpr unsigned long crowd_frame_requests = 65 + 160;

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: %s FRAMES [-seed S] [-measure FROM COUNT] [-rss-at N]... [-display NAME]\n",
            argv[0]);
    return 2;
  }
  long frames = strtol(argv[1], nullptr, 10);
  unsigned seed = 1;
  long from = -1, count = 0;
  std::vector<long> rss_at;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "-seed") == 0 && i + 1 < argc)
      seed = static_cast<unsigned>(strtoul(argv[++i], nullptr, 10));
    else if (strcmp(argv[i], "-measure") == 0 && i + 2 < argc) {
      from = strtol(argv[++i], nullptr, 10);
      count = strtol(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "-rss-at") == 0 && i + 1 < argc)
      rss_at.push_back(strtol(argv[++i], nullptr, 10));
  }

  srand(seed);
  install_signal_handlers();
  set_up(argv[0], scan_command_line(argc, argv));
  unsigned long window_requests = 0;
  long window_frames = 0, crowd_frames = 0;
  for (long frame = 0; frame < frames && stop_requested == 0; ++frame) {
    bool measured = frame >= from && frame < from + count;
    if (frame == from)
      CALLGRIND_START_INSTRUMENTATION;
    unsigned long first = NextRequest(draw_context.display);
    run_frame();
    if (measured) {
      unsigned long issued = NextRequest(draw_context.display) - first;
      window_requests += issued;
      window_frames += 1;
      crowd_frames += issued >= crowd_frame_requests ? 1 : 0;
    }
    if (frame + 1 == from + count)
      CALLGRIND_STOP_INSTRUMENTATION;
    for (long at : rss_at)
      if (frame + 1 == at)
        printf("rss %ld %ld KB\n", at, proc_status_field("/proc/self/status", "VmRSS"));
  }
  close_display_target();
  printf("window frames %ld requests %lu crowd_frames %ld\n", window_frames, window_requests,
         crowd_frames);
  return 0;
}
