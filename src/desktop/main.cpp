// SPDX-License-Identifier: MIT
// xpursuit-desktop: plays xpursuit in a desktop window of its own, over the wallpaper and
// under every other window, where compositors and screen savers let it be seen.
//
// Start-up: read the options (or answer --help, --version, --stop); block the signals the
// event loop reads; connect; create the drawing window D with the wallpaper as background
// and the holder H naming it in "__SWM_VROOT"; start xpursuit once D is mapped. The loop
// follows the wallpaper, the window manager and the screen size, and passes stop signals
// on. When xpursuit ends, H and D are destroyed and its exit status is the host's.
#include "desktop/host.h"

int main(int argc, char **argv) {
  Options options;
  if (!parse_command_line(argc, argv, options)) {
    return 2;
  }
  switch (options.action) {
  case Action::help:
    print_usage(stdout);
    return 0;
  case Action::version:
    print_version(stdout);
    return 0;
  case Action::stop:
    return stop_running_host(options);
  case Action::needed:
    return report_whether_needed(options);
  case Action::run:
    break;
  }
  if (refuse_wayland_session(options)) {
    return 1;
  }
  Host host;
  if (!open_signal_fd(host)) {
    perror("xpursuit-desktop: signalfd");
    return 1;
  }
  if (!set_up(host, options)) {
    clean_up(host);
    return 1;
  }
  run(host);
  return clean_up(host);
}
