// SPDX-License-Identifier: MIT
// The host's command line: its options, the usage and version texts, the choice of back end.
#include <cstdlib>
#include <cstring>

#include "desktop/options.h"

namespace desktop {

namespace {

const char usage_text[] =
    "usage: xpursuit-desktop [-display NAME] [--wallpaper FILE] [--each-output]\n"
    "                        [--ignore-plasma]\n"
    "       xpursuit-desktop --stop [-display NAME]\n"
    "       xpursuit-desktop --needed [-display NAME]\n"
    "       xpursuit-desktop --help | --version\n"
    "\n"
    "Plays xpursuit in a desktop window of its own, over the wallpaper and under every\n"
    "other window, so that it shows under compositors and as an xscreensaver hack. With\n"
    "WAYLAND_DISPLAY set (and no -display) it is the wallpaper of a Wayland compositor\n"
    "that has the layer shell (sway, phoc and other wlroots ones), one chase across\n"
    "all its outputs as they are laid out; on one without it (GNOME) it plays on the\n"
    "session's Xwayland ($DISPLAY) as the desktop. On GNOME it draws GNOME's own\n"
    "wallpaper settings under the scene. Where Plasma's desktop runs, which would cover\n"
    "the scene at the first click, it names Plasma's wallpaper type for the chase\n"
    "(x11.xpursuit.wallpaper) and exits with status 2.\n"
    "\n"
    "  -display NAME  the X display to use (default: $DISPLAY)\n"
    "  --wallpaper FILE\n"
    "                 the picture under the scene, scaled to fill the screen (on Wayland,\n"
    "                 each output) and cropped, in place of the published or GNOME's\n"
    "  --each-output  on Wayland, a chase of its own on each output\n"
    "  --ignore-plasma\n"
    "                 play where Plasma's desktop runs all the same, until a click on\n"
    "                 the desktop raises Plasma's over it\n"
    "  --stop         stop the xpursuit-desktop running on that display\n"
    "  --needed       exit with status 0 when the root window is not seen there (a\n"
    "                 compositor runs, XSCREENSAVER_WINDOW is set, or Wayland), else 1\n"
    "  --help         print this text\n"
    "  --version      print the version\n"
    "\n"
    "It runs until SIGINT or SIGTERM, which it passes on to xpursuit, and exits with\n"
    "xpursuit's status. See xpursuit-desktop(6).\n";

bool is_empty(const char *value) {
  return value == nullptr || value[0] == '\0';
}

} // namespace

bool parse_command_line(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    if (strcmp(argument, "-display") == 0 || strcmp(argument, "--display") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "xpursuit-desktop: %s needs a display name\n", argument);
        fprintf(stderr, "Try 'xpursuit-desktop --help'.\n");
        return false;
      }
      options.display_name = argv[++i];
    } else if (strcmp(argument, "--wallpaper") == 0 || strcmp(argument, "-wallpaper") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "xpursuit-desktop: %s needs a picture file\n", argument);
        fprintf(stderr, "Try 'xpursuit-desktop --help'.\n");
        return false;
      }
      options.wallpaper_file = argv[++i];
    } else if (strcmp(argument, "--each-output") == 0) {
      options.each_output = true;
    } else if (strcmp(argument, "--ignore-plasma") == 0) {
      options.ignore_plasma = true;
    } else if (strcmp(argument, "--stop") == 0 || strcmp(argument, "-stop") == 0) {
      options.action = Action::stop;
    } else if (strcmp(argument, "--needed") == 0) {
      options.action = Action::needed;
    } else if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) {
      options.action = Action::help;
      return true;
    } else if (strcmp(argument, "--version") == 0) {
      options.action = Action::version;
      return true;
    } else {
      fprintf(stderr, "xpursuit-desktop: unknown option '%s'\n", argument);
      fprintf(stderr, "Try 'xpursuit-desktop --help'.\n");
      return false;
    }
  }
  return true;
}

void print_usage(FILE *out) {
  fputs(usage_text, out);
}

void print_version(FILE *out) {
  fprintf(out, "xpursuit-desktop %s\n", XPURSUIT_VERSION);
}

bool wayland_chosen(const Options &options) {
  return !is_empty(getenv("WAYLAND_DISPLAY")) && options.display_name == nullptr;
}

bool refuse_wayland_session(const Options &options) {
  const char *session_type = getenv("XDG_SESSION_TYPE");
  bool wayland = session_type != nullptr && strcmp(session_type, "wayland") == 0;
  if (!wayland || options.display_name != nullptr) {
    return false;
  }
  fprintf(stderr,
          "xpursuit-desktop: this is a Wayland session, but WAYLAND_DISPLAY is not set: the X\n"
          "desktop (Xwayland's root) is not what is shown on the screen. Set WAYLAND_DISPLAY\n"
          "to play as the compositor's wallpaper, play it in a window of its own with\n"
          "'scripts/run --window', or name an X server with -display.\n");
  return true;
}

bool refuse_plasma_desktop(const Options &options, bool (*plasma_runs)()) {
  // A named X server (a nested one) and xscreensaver's window are not Plasma's desktop.
  if (options.action != Action::run || options.ignore_plasma || options.display_name != nullptr ||
      getenv("XSCREENSAVER_WINDOW") != nullptr || !plasma_runs()) {
    return false;
  }
  // kwin keeps plasmashell's desktop window (Plasma's wallpaper and icons) in one layer with
  // layer-shell backgrounds and X desktop windows, the last one raised on top: a click on
  // the desktop raises Plasma's over the scene for good. Plasma draws a wallpaper plugin
  // under its icons and widgets instead.
  fprintf(stderr,
          "xpursuit-desktop: Plasma's desktop runs here (org.kde.plasmashell on the session\n"
          "bus), and the first click on it would cover the scene for good. On Plasma the chase\n"
          "is a wallpaper type, x11.xpursuit.wallpaper (\"Pursuit\"): choose it in Configure\n"
          "Desktop and Wallpaper > Wallpaper type, or run 'scripts/run' from the source tree,\n"
          "which installs it from the build and switches every desktop to it. To play here\n"
          "all the same, add --ignore-plasma.\n");
  return true;
}

namespace {

const char *wayland_name() {
  const char *name = getenv("WAYLAND_DISPLAY");
  return is_empty(name) ? "wayland-0" : name;
}

} // namespace

Route choose_wayland_route(const Options &options, LayerShell (*probe)()) {
  // A run asks the compositor itself, once its stop signals are served and its lock is held.
  if (options.action != Action::stop && options.action != Action::needed) {
    return Route::wayland;
  }
  // The layer shell first wherever it is offered; a compositor that doesn't answer is the
  // Wayland back end's to report.
  if (probe() != LayerShell::missing) {
    return Route::wayland;
  }
  const char *x_display = getenv("DISPLAY");
  const bool has_x = !is_empty(x_display);
  switch (options.action) {
  case Action::stop:
    // A host that took the Xwayland route is found on that X server.
    return has_x ? Route::xwayland : Route::wayland;
  case Action::needed:
    if (has_x) {
      printf("needed: a Wayland compositor runs on %s: the X root window is not on the "
             "screen; it has no layer shell (zwlr_layer_shell_v1): the chase plays on its X "
             "server %s (Xwayland) as the desktop\n",
             wayland_name(), x_display);
    } else {
      printf("needed: a Wayland compositor runs on %s: the X root window is not on the "
             "screen; it has no layer shell (zwlr_layer_shell_v1) and the session no X server "
             "(DISPLAY): nothing shows the chase there\n",
             wayland_name());
    }
    return Route::answered;
  default:
    return Route::wayland;
  }
}

bool take_xwayland_route() {
  const char *x_display = getenv("DISPLAY");
  if (is_empty(x_display)) {
    fprintf(stderr,
            "xpursuit-desktop: the Wayland compositor on %s has no layer shell "
            "(zwlr_layer_shell_v1) to show the scene as its wallpaper, and the session has no "
            "X server (DISPLAY is not set: no Xwayland) to play it on as the desktop\n",
            wayland_name());
    return false;
  }
  // GNOME's mutter keeps an X window of the desktop type above its own wallpaper and under
  // every window, X or Wayland, so the X back end's window is the desktop there.
  fprintf(stderr,
          "xpursuit-desktop: the Wayland compositor on %s has no layer shell "
          "(zwlr_layer_shell_v1): playing on the session's X server %s (Xwayland) as the "
          "desktop instead\n",
          wayland_name(), x_display);
  return true;
}

} // namespace desktop
