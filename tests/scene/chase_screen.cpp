// The in-process screen of the chase tests: server, background, palette and program set-up.
#include "chase_screen.h"

#include "display/draw_context.h"

namespace chase_test {

ChaseScreen::ChaseScreen(int width, int height)
    : width(width), height(height), server(width, height), connection(server) {
  const char *names[6] = {settings.red,  settings.white, settings.green,
                          settings.blue, settings.black, settings.yellow};
  for (int slot = 0; slot < 6; ++slot)
    colours.slot[slot] = xtest::named_pixel(connection, names[slot]);
  colours.background = xtest::named_pixel(connection, "gray50");
  marker = xtest::named_pixel(connection, "orange");
  uniform_fill = colours.background;
  xtest::set_background(connection, connection.root(), colours.background);
  session_.emplace(server.display_name());
}

xtest::Image ChaseScreen::read() const {
  session_->sync();
  return xtest::read_image(connection, connection.root());
}

void ChaseScreen::fill(unsigned long pixel) {
  session_->sync();
  GC gc = XCreateGC(connection, connection.root(), 0, nullptr);
  XSetForeground(connection, gc, pixel);
  XFillRectangle(connection, connection.root(), gc, 0, 0, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XFreeGC(connection, gc);
  XSync(connection, False);
  uniform_fill = pixel;
}

std::string screen_name(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

} // namespace chase_test
