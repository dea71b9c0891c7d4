// SPDX-License-Identifier: MIT
// The atoms the X back end speaks in, interned at once, and the name of the host's selection.
#include <string>

#include "desktop/x11/host.h"

namespace desktop::x11 {

// The selection is per screen; screen 0, for example, gives "_XPURSUIT_DESKTOP_S0", and
// intern_atoms interns the same name as host_selection.
std::string host_selection_name(int screen) {
  return "_XPURSUIT_DESKTOP_S" + std::to_string(screen);
}

// Interns every field of Atoms in one request and returns them filled.
Atoms intern_atoms(Display *display, int screen) {
  Atoms a = {};
  std::string selection = "WM_S" + std::to_string(screen); // ICCCM's manager selection
  std::string host_selection = host_selection_name(screen);
  // Each name is paired with the field it fills. The two screen-dependent names point into the
  // local strings above, so those strings must live until XInternAtoms returns.
  struct {
    const char *name;
    Atom *atom;
  } wanted[] = {{"__SWM_VROOT", &a.swm_vroot},
                {"_XPURSUIT_DESKTOP_PID", &a.host_pid},
                {"WM_CLIENT_MACHINE", &a.wm_client_machine},
                {"_XROOTPMAP_ID", &a.xrootpmap_id},
                {"ESETROOT_PMAP_ID", &a.esetroot_pmap_id},
                {"_XSETROOT_ID", &a.xsetroot_id},
                {"_NET_SUPPORTED", &a.net_supported},
                {"_NET_SUPPORTING_WM_CHECK", &a.net_supporting_wm_check},
                {"_NET_WM_WINDOW_TYPE", &a.net_wm_window_type},
                {"_NET_WM_WINDOW_TYPE_DESKTOP", &a.net_wm_window_type_desktop},
                {"_NET_WM_STATE", &a.net_wm_state},
                {"_NET_WM_STATE_STICKY", &a.net_wm_state_sticky},
                {"_NET_WM_STATE_SKIP_TASKBAR", &a.net_wm_state_skip_taskbar},
                {"_NET_WM_STATE_SKIP_PAGER", &a.net_wm_state_skip_pager},
                {"_NET_WM_STATE_BELOW", &a.net_wm_state_below},
                {"_NET_WM_DESKTOP", &a.net_wm_desktop},
                {"_NET_WM_PID", &a.net_wm_pid},
                {"_NET_CLIENT_LIST", &a.net_client_list},
                {"_NET_WM_BYPASS_COMPOSITOR", &a.net_wm_bypass_compositor},
                {selection.c_str(), &a.wm_selection},
                {host_selection.c_str(), &a.host_selection}};
  constexpr int count = sizeof wanted / sizeof wanted[0];
  // This holds only while Atoms has nothing but Atom fields: adding a field without adding its
  // name to the table fails the build.
  static_assert(count * sizeof(Atom) == sizeof(Atoms), "one name for each field of Atoms");
  char *names[count];
  Atom atoms[count];
  for (int i = 0; i < count; ++i) {
    // XInternAtoms takes non-const names; the cast only meets that signature.
    names[i] = const_cast<char *>(wanted[i].name);
  }
  // With only_if_exists False, the server creates any name it lacks, so none comes back as None.
  XInternAtoms(display, names, count, False, atoms); // one round trip for all
  for (int i = 0; i < count; ++i) {
    *wanted[i].atom = atoms[i];
  }
  return a;
}

} // namespace desktop::x11
