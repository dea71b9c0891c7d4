// SPDX-License-Identifier: MIT
// The scene's textures: OpenGL (only the damaged rectangles uploaded) and software (a QImage
// the damaged rectangles are copied into, handed to the software renderer).
#include "desktop/plasma/texture.h"

#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGDynamicTexture>
#include <QSGRendererInterface>

#include <atomic>
#include <cstring>

namespace desktop::plasma {

namespace {

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif
#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif

std::atomic<unsigned long long> uploaded{0};

// Desktop OpenGL takes the XRGB words as they are (BGRA bytes, a row length of the stride);
// its internal format without alpha makes the unused byte read as opaque. OpenGL ES 2 has
// neither: its rectangles go through a tight RGBA copy.
class GlTexture final : public QSGDynamicTexture, public SceneTexture {
public:
  GlTexture(int width, int height) : size_(width, height) {}
  ~GlTexture() override {
    if (id_ != 0 && QOpenGLContext::currentContext() != nullptr) {
      QOpenGLContext::currentContext()->functions()->glDeleteTextures(1, &id_);
    }
  }
  int textureId() const override { return int(id_); }
  QSize textureSize() const override { return size_; }
  bool hasAlphaChannel() const override { return false; }
  bool hasMipmaps() const override { return false; }
  void bind() override {
    QOpenGLFunctions *gl = QOpenGLContext::currentContext()->functions();
    gl->glBindTexture(GL_TEXTURE_2D, id_);
    updateBindOptions(changed_);
    changed_ = false;
  }
  bool updateTexture() override { return false; } // written by write(), in the sync
  QSGTexture *shown() override { return this; }

  void write(const Frame &frame, const std::vector<Rect> &parts) override {
    QOpenGLContext *context = QOpenGLContext::currentContext();
    if (context == nullptr) {
      return;
    }
    QOpenGLFunctions *gl = context->functions();
    bool desktop = !context->isOpenGLES();
    if (id_ == 0) {
      gl->glGenTextures(1, &id_);
      gl->glBindTexture(GL_TEXTURE_2D, id_);
      gl->glTexImage2D(GL_TEXTURE_2D, 0, desktop ? GL_RGB8 : GL_RGBA, size_.width(), size_.height(),
                       0, desktop ? GL_BGRA : GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      changed_ = true;
    }
    gl->glBindTexture(GL_TEXTURE_2D, id_);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    for (const Rect &part : parts) {
      const unsigned char *first =
          frame.pixels + size_t(part.y) * size_t(frame.stride) + size_t(part.x) * 4;
      if (desktop) {
        gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, frame.stride / 4);
        gl->glTexSubImage2D(GL_TEXTURE_2D, 0, part.x, part.y, part.width, part.height, GL_BGRA,
                            GL_UNSIGNED_BYTE, first);
      } else {
        rgba_.resize(size_t(part.width) * size_t(part.height) * 4);
        for (int row = 0; row < part.height; ++row) {
          const unsigned char *from = first + size_t(row) * size_t(frame.stride);
          unsigned char *to = rgba_.data() + size_t(row) * size_t(part.width) * 4;
          for (int x = 0; x < part.width; ++x) {
            to[4 * x] = from[4 * x + 2];
            to[4 * x + 1] = from[4 * x + 1];
            to[4 * x + 2] = from[4 * x];
            to[4 * x + 3] = 0xff;
          }
        }
        gl->glTexSubImage2D(GL_TEXTURE_2D, 0, part.x, part.y, part.width, part.height, GL_RGBA,
                            GL_UNSIGNED_BYTE, rgba_.data());
      }
      uploaded += (unsigned long long)(part.width) * (unsigned long long)(part.height) * 4;
    }
    if (desktop) {
      gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
  }

private:
  QSize size_;
  GLuint id_ = 0;
  bool changed_ = true;
  std::vector<unsigned char> rgba_;
};

// The software renderer draws a QImage's pixmap: the damaged rectangles go into the image
// (the unused byte made opaque, as QImage::Format_RGB32 wants it), and the renderer's own
// texture is made again from it for each frame that changed.
class SoftwareTexture final : public SceneTexture {
public:
  SoftwareTexture(QQuickWindow *window, int width, int height)
      : window_(window), image_(width, height, QImage::Format_RGB32) {}
  QSGTexture *shown() override { return shown_.get(); }

  void write(const Frame &frame, const std::vector<Rect> &parts) override {
    for (const Rect &part : parts) {
      for (int row = part.y; row < part.y + part.height; ++row) {
        const auto *from =
            reinterpret_cast<const uint32_t *>(frame.pixels + size_t(row) * size_t(frame.stride));
        auto *to = reinterpret_cast<uint32_t *>(image_.scanLine(row));
        for (int x = part.x; x < part.x + part.width; ++x) {
          to[x] = from[x] | 0xff000000u;
        }
      }
      uploaded += (unsigned long long)(part.width) * (unsigned long long)(part.height) * 4;
    }
    if (!parts.empty() || !shown_) {
      shown_.reset(window_->createTextureFromImage(image_));
    }
  }

private:
  QQuickWindow *window_;
  QImage image_;
  std::unique_ptr<QSGTexture> shown_;
};

} // namespace

std::unique_ptr<SceneTexture> make_scene_texture(QQuickWindow *window, int width, int height) {
  if (window->rendererInterface()->graphicsApi() == QSGRendererInterface::OpenGL) {
    return std::make_unique<GlTexture>(width, height);
  }
  return std::make_unique<SoftwareTexture>(window, width, height);
}

unsigned long long uploaded_bytes() {
  return uploaded;
}

} // namespace desktop::plasma
