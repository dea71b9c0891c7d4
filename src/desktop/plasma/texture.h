// SPDX-License-Identifier: MIT
// The scene's framebuffer as a scene-graph texture, written where the scene drew: an OpenGL
// texture updated with glTexSubImage2D, or for the software scene graph a QImage.
#pragma once

#include <QSGTexture>

#include <memory>
#include <vector>

#include "desktop/geometry.h"

class QQuickWindow;

namespace desktop::plasma {

// Pixels of the private screen: 32-bit XRGB words (little endian) at `stride` bytes a row.
struct Frame {
  const unsigned char *pixels = nullptr;
  int width = 0, height = 0, stride = 0;
};

// What the item's node shows: `write` copies the given parts of the frame into it (on the
// render thread, in updatePaintNode, while the GUI thread waits), and `shown` is the
// texture to draw from then on.
class SceneTexture {
public:
  virtual ~SceneTexture() = default;
  virtual void write(const Frame &frame, const std::vector<Rect> &parts) = 0;
  virtual QSGTexture *shown() = 0;
};

// The texture for the window's scene graph (OpenGL or software) at the frame's size.
std::unique_ptr<SceneTexture> make_scene_texture(QQuickWindow *window, int width, int height);
// Bytes written to textures since the process started, for the benchmark and the tests.
unsigned long long uploaded_bytes();

} // namespace desktop::plasma
