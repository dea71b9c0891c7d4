// SPDX-License-Identifier: MIT
// In-process start-up of the program against a private server.
#include "support/session.h"

#include "app/app.h"
#include "display/draw_context.h"

namespace xtest {

ProgramSession::ProgramSession(const std::string &display_name) {
  set_up("xpursuit-test", display_name.c_str());
  sync();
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
