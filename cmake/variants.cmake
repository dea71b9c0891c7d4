# SPDX-License-Identifier: MIT
# The program variants the tests and the benchmark share, outside the test tree so that the
# benchmark builds without GoogleTest. None is part of the default build: the tests depend
# on them, and bench/run builds them by name.

# The build's own settings without the frame's sleep: runs as fast as the server paints, and
# a run of a given number of frames ends by itself (xpursuit-frames).
xpursuit_add_library(xpursuit_nodelay FRAME_DELAY_US 0)
xpursuit_add_program(xpursuit_nodelay_program xpursuit_nodelay xpursuit-nodelay)
xpursuit_add_frame_driver(xpursuit_frames xpursuit_nodelay xpursuit-frames)

set_target_properties(xpursuit_nodelay xpursuit_nodelay_program xpursuit_frames
  PROPERTIES EXCLUDE_FROM_ALL ON)

# The benchmark's, when bench/CMakeLists.txt includes this project: the build's own settings
# without the sleep, link-time optimised as the shipped program is, so that its frames cost
# what the program's do; and the frame driver on it, for a cross-check of the counts.
if(XPURSUIT_BENCH)
  xpursuit_add_library(xpursuit_bench_core FRAME_DELAY_US 0)
  xpursuit_add_frame_driver(xpursuit_bench_frames xpursuit_bench_core xpursuit-bench-frames)
  xpursuit_optimise_link(xpursuit_bench_core xpursuit_bench_frames)
endif()
