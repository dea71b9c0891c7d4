// SPDX-License-Identifier: MIT
// In-process start-up of the program's display, sprites and palette.
#include "support/session.h"

#include "display/draw_context.h"
#include "scene/mover.h"

namespace xtest {

ProgramSession::ProgramSession(const std::string &display_name) {
  draw_context = open_display_target("xpursuit-test", display_name.c_str());
  create_sprite_pixmaps();
  setup_palette_and_gc();
}

ProgramSession::~ProgramSession() {
  // The program never frees its GC (closing the display releases it on the server), but
  // a test process opens many sessions: free the client side too.
  if (draw_context.display != nullptr) {
    if (draw_context.gc != nullptr)
      XFreeGC(draw_context.display, draw_context.gc);
    XCloseDisplay(draw_context.display);
  }
  draw_context = DrawContext{};
}

void ProgramSession::sync() const {
  XSync(draw_context.display, False);
}

} // namespace xtest
