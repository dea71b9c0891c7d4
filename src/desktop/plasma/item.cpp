// SPDX-License-Identifier: MIT
// PrivateScene: the scene's start at the item's size over the configured picture, its
// drawing read through Qt's event loop, its node, its pause and its end.
#include "desktop/plasma/item.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QStandardPaths>
#include <QTime>
#include <QUrl>
#include <QtDebug>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "desktop/plasma/leftovers.h"
#include "desktop/plasma/texture.h"

// Named before Xlib's headers make Expose a number.
static constexpr QEvent::Type expose_event = QEvent::Expose;

// Last: Xlib's macros would break the Qt headers above.
#include "desktop/private_scene/scene.h"
#include "host_settings.h"

namespace desktop::plasma {

namespace ps = private_scene;

namespace {

// A scene that failed or ended is tried again after this long: a picture or program fixed
// meanwhile shows without a restart of plasmashell, and a broken one costs a start a while.
constexpr int retry_ms = 10000;
// Size changes come in bursts (a screen's mode, then its panels): one start for them all.
constexpr int settle_ms = 250;
// Frames asked for and not shown for this long: the window is not seen (see README).
constexpr int starved_ms = 2000;
constexpr int probe_ms = 1000;
// Qt unexposes a window whose frame callback is 100 ms late, which a loaded machine's
// compositor often is: a window unseen this long is not seen.
constexpr int unseen_ms = 500;

// XPURSUIT_PLASMA_TRACE set: what the item is told and does, timed, on plasmashell's
// standard error (how the pausing was measured).
bool tracing() {
  static const bool on = qEnvironmentVariableIsSet("XPURSUIT_PLASMA_TRACE");
  return on;
}

template <typename... Arguments> void trace(const char *format, Arguments... arguments) {
  if (tracing()) {
    // A format without arguments is printed as it is (hardened builds refuse it as a format).
    QByteArray line;
    if constexpr (sizeof...(arguments) == 0) {
      line = format;
    } else {
      line = QString::asprintf(format, arguments...).toUtf8();
    }
    qInfo("xpursuit: %s %s", qPrintable(QTime::currentTime().toString("hh:mm:ss.zzz")),
          line.constData());
  }
}

// Image.FillMode's values, which org.kde.image stores.
enum FillMode {
  Stretch,
  PreserveAspectFit,
  PreserveAspectCrop,
  Tile,
  TileVertically,
  TileHorizontally,
  Pad
};

// A wallpaper package (contents/images/WIDTHxHEIGHT.EXT): the picture of the scene's
// proportions nearest above its size, else the largest.
QString package_picture(const QString &folder, QSize size) {
  QDir images(folder + "/contents/images");
  QString best;
  long long best_score = 0;
  for (const QFileInfo &file : images.entryInfoList(QDir::Files)) {
    QStringList sides = file.completeBaseName().split('x');
    if (sides.size() != 2) {
      continue;
    }
    long long w = sides[0].toLongLong(), h = sides[1].toLongLong();
    if (w <= 0 || h <= 0) {
      continue;
    }
    bool same_shape = std::abs(double(w) / double(h) - double(size.width()) / size.height()) < 0.02;
    bool covers = w >= size.width() && h >= size.height();
    // Same shape and covering first, smallest such; then the largest of the rest.
    long long score = same_shape && covers ? (1LL << 62) - w * h : w * h;
    if (best.isEmpty() || score > best_score) {
      best = file.filePath();
      best_score = score;
    }
  }
  return best;
}

// The file the `picture` setting names at this size; "" for none (the colour alone).
QString picture_file(const QString &picture, QSize size) {
  QString path = picture;
  if (path.isEmpty()) {
    // Plasma's default wallpaper, as org.kde.image shows with no picture set.
    path = QStandardPaths::locate(QStandardPaths::GenericDataLocation, "wallpapers/Next",
                                  QStandardPaths::LocateDirectory);
  } else if (QUrl url(picture); url.isLocalFile()) {
    path = url.toLocalFile();
  }
  if (QFileInfo(path).isDir()) {
    return package_picture(path, size);
  }
  return path;
}

// The private root's background: the picture placed on the colour as Plasma's Image does.
QImage compose_background(const QString &file, int mode, const QColor &color, QSize size) {
  QImage canvas(size, QImage::Format_RGB32);
  canvas.fill(color.isValid() ? color : QColor(0, 0, 0));
  if (file.isEmpty()) {
    return canvas;
  }
  QImageReader reader(file);
  reader.setAutoTransform(true);
  QSize natural = reader.size();
  if (!natural.isValid()) {
    qWarning("xpursuit: cannot read the picture %s: %s", qPrintable(file),
             qPrintable(reader.errorString()));
    return canvas;
  }
  QSize scaled = natural;
  switch (mode) {
  case Stretch:
    scaled = size;
    break;
  case PreserveAspectFit:
    scaled = natural.scaled(size, Qt::KeepAspectRatio);
    break;
  case PreserveAspectCrop:
    scaled = natural.scaled(size, Qt::KeepAspectRatioByExpanding);
    break;
  default: // the tiles and Pad keep the picture's own size
    break;
  }
  // Decoded at the size it is shown at: a large picture costs no more than the screen.
  reader.setScaledSize(scaled);
  QImage picture = reader.read();
  if (picture.isNull()) {
    qWarning("xpursuit: cannot read the picture %s: %s", qPrintable(file),
             qPrintable(reader.errorString()));
    return canvas;
  }
  QPainter painter(&canvas);
  QPoint centred((size.width() - picture.width()) / 2, (size.height() - picture.height()) / 2);
  switch (mode) {
  case Tile:
    painter.drawTiledPixmap(canvas.rect(), QPixmap::fromImage(picture));
    break;
  case TileVertically:
    painter.drawTiledPixmap(QRect(centred.x(), 0, picture.width(), size.height()),
                            QPixmap::fromImage(picture));
    break;
  case TileHorizontally:
    painter.drawTiledPixmap(QRect(0, centred.y(), size.width(), picture.height()),
                            QPixmap::fromImage(picture));
    break;
  default:
    painter.drawImage(centred, picture);
    break;
  }
  return canvas;
}

std::string xpursuit_program(const QString &property) {
  if (!property.isEmpty()) {
    return property.toStdString();
  }
  if (const char *named = getenv("XPURSUIT_PLASMA_PROGRAM"); named != nullptr && named[0] != 0) {
    return named;
  }
  std::string installed = std::string(XPURSUIT_PROGRAM_DIR) + "/xpursuit";
  return access(installed.c_str(), X_OK) == 0 ? installed : "xpursuit"; // then PATH's
}

// The node keeps the texture it shows, so both end on the render thread together.
struct SceneNode final : QSGSimpleTextureNode {
  std::unique_ptr<SceneTexture> texture;
  int generation = -1;
};

} // namespace

PrivateScene::PrivateScene(QQuickItem *parent) : QQuickItem(parent) {
  setFlag(ItemHasContents);
  restart_.setSingleShot(true);
  connect(&restart_, &QTimer::timeout, this, &PrivateScene::start);
  starved_.setSingleShot(true);
  starved_.setInterval(starved_ms);
  connect(&starved_, &QTimer::timeout, this, [this] {
    trace("no frame shown for %d ms: not seen", starved_ms);
    starving_ = true;
    probe_.start(probe_ms);
    look();
  });
  unseen_.setSingleShot(true);
  unseen_.setInterval(unseen_ms);
  connect(&unseen_, &QTimer::timeout, this, &PrivateScene::pause_if_unseen);
  // A starved window is asked for a frame now and then: one shown means it is seen again.
  connect(&probe_, &QTimer::timeout, this, [this] {
    if (window() != nullptr) {
      window()->update();
    }
  });
}

PrivateScene::~PrivateScene() {
  stop();
}

void PrivateScene::setPicture(const QString &picture) {
  if (picture != picture_) {
    picture_ = picture;
    emit pictureChanged();
    restart_soon();
  }
}

void PrivateScene::setFillMode(int mode) {
  if (mode != fill_mode_) {
    fill_mode_ = mode;
    emit fillModeChanged();
    restart_soon();
  }
}

void PrivateScene::setColor(const QColor &color) {
  if (color != color_) {
    color_ = color;
    emit colorChanged();
    restart_soon();
  }
}

void PrivateScene::setPlain(bool plain) {
  if (plain != plain_) {
    plain_ = plain;
    emit plainChanged();
    restart_soon();
  }
}

void PrivateScene::setProgram(const QString &program) {
  if (program != program_) {
    program_ = program;
    emit programChanged();
    restart_soon();
  }
}

bool PrivateScene::playing() const {
  return scene_ != nullptr && scene_->play == ps::Play::playing;
}

void PrivateScene::componentComplete() {
  QQuickItem::componentComplete();
  restart_soon();
}

void PrivateScene::geometryChanged(const QRectF &now, const QRectF &before) {
  QQuickItem::geometryChanged(now, before);
  if (now.size() != before.size()) {
    restart_soon();
  }
}

void PrivateScene::itemChange(ItemChange change, const ItemChangeData &value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemSceneChange) {
    disconnect(frames_);
    if (value.window != nullptr) {
      value.window->installEventFilter(this);
      // Emitted on the render thread; the item reads it on its own.
      frames_ = connect(value.window, &QQuickWindow::frameSwapped, this, &PrivateScene::frame_shown,
                        Qt::QueuedConnection);
      connect(value.window, &QWindow::visibilityChanged, this, [this](QWindow::Visibility v) {
        trace("window visibility %d", int(v));
        look();
      });
    }
    restart_soon();
  } else if (change == ItemVisibleHasChanged) {
    look();
  }
}

bool PrivateScene::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == expose_event && watched == window()) {
    // isExposed() changes after the event is handled.
    QTimer::singleShot(0, this, [this] {
      if (window() != nullptr) {
        trace("window exposed %d", int(window()->isExposed()));
      }
      look();
    });
  }
  return false;
}

void PrivateScene::restart_soon() {
  restart_.start(settle_ms);
}

void PrivateScene::start() {
  stop();
  int width = int(std::floor(this->width())), height = int(std::floor(this->height()));
  if (width <= 0 || height <= 0 || !isComponentComplete() || window() == nullptr) {
    return;
  }
  // The scene has the item's size in logical pixels: on a scaled screen each of its pixels
  // is a block of the screen's, drawn with nearest filtering (its sprites keep their size
  // beside Plasma's interface, as the Wayland host shows them).
  auto scene = std::make_unique<ps::Scene>();
  std::string error;
  if (!ps::prepare_scene(*scene, error)) {
    fail(QString::fromStdString(error));
    return;
  }
  hold_directory(scene->directory.path());
  std::string file = scene->directory.path() + "/background.png";
  QSize size(width, height);
  // Written unpacked: it is read once, right away, from the private directory.
  compose_background(plain_ ? QString() : picture_file(picture_, size), fill_mode_, color_, size)
      .save(QString::fromStdString(file), "PNG", 100);
  ps::SceneRequest request = {width,
                              height,
                              {{file, width, height}, {Rect{0, 0, width, height}}},
                              xpursuit_program(program_),
                              {}};
  ps::Start started = ps::start_scene(*scene, request, error);
  unlink(file.c_str());
  scene_ = std::move(scene);
  if (started != ps::Start::started) {
    fail(QString::fromStdString(error));
    return;
  }
  ++generation_;
  drawing_ = std::make_unique<QSocketNotifier>(ps::scene_fd(*scene_), QSocketNotifier::Read);
  connect(drawing_.get(), &QSocketNotifier::activated, this, &PrivateScene::drawn);
  pidfd_ = int(syscall(SYS_pidfd_open, scene_->xpursuit.pid(), 0));
  if (pidfd_ >= 0) {
    ended_ = std::make_unique<QSocketNotifier>(pidfd_, QSocketNotifier::Read);
    connect(ended_.get(), &QSocketNotifier::activated, this, &PrivateScene::child_ended);
  }
  if (!failure_.isEmpty()) {
    failure_.clear();
    emit failureChanged();
  }
  trace("scene %dx%d on %s", width, height, scene_->display_name.c_str());
  emit playingChanged();
  look();
  update();
  // What Xlib read while the scene started waits in its queue, not on the socket.
  QTimer::singleShot(0, this, &PrivateScene::drawn);
}

void PrivateScene::stop() {
  restart_.stop();
  starved_.stop();
  probe_.stop();
  unseen_.stop();
  starving_ = false;
  drawing_.reset();
  ended_.reset();
  if (pidfd_ >= 0) {
    close(pidfd_);
    pidfd_ = -1;
  }
  if (scene_ != nullptr) {
    std::string directory = scene_->directory.path();
    bool was_playing = playing();
    scene_.reset(); // xpursuit, then Xvfb, then the directory
    release_directory(directory);
    pending_.clear();
    if (was_playing) {
      emit playingChanged();
    }
    update();
  }
}

void PrivateScene::fail(const QString &why) {
  qWarning("xpursuit: %s", qPrintable(why));
  stop();
  failure_ = why;
  emit failureChanged();
  restart_.start(retry_ms);
}

void PrivateScene::drawn() {
  if (scene_ == nullptr) {
    return;
  }
  std::vector<Rect> parts = ps::take_damage(*scene_);
  if (!ps::scene_failure(*scene_).empty()) {
    fail(QString::fromStdString(ps::scene_failure(*scene_)));
    return;
  }
  for (const Rect &part : parts) {
    add_part(pending_, part);
  }
  // Many small rectangles cost more calls than their bounding box costs bytes.
  if (pending_.size() > 64) {
    Rect box = pending_.front();
    for (const Rect &p : pending_) {
      box = bounding_box(box, p);
    }
    pending_ = {box};
  }
  if (tracing()) {
    for (const Rect &part : parts) {
      ++tally_.rectangles;
      tally_.pixels += (long long)(part.width) * part.height;
    }
  }
  if (!parts.empty()) {
    update();
    if (!starved_.isActive() && !starving_) {
      starved_.start();
    }
  }
}

void PrivateScene::child_ended() {
  if (scene_ == nullptr) {
    return;
  }
  int status = 0;
  pid_t pid = scene_->xpursuit.pid();
  if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) {
    ended_.reset(); // nothing to wait for: not asked again
    return;
  }
  ps::scene_reaped(*scene_, pid);
  fail(WIFSIGNALED(status) ? QString("xpursuit was killed by signal %1").arg(WTERMSIG(status))
                           : QString("xpursuit ended with status %1").arg(WEXITSTATUS(status)));
}

void PrivateScene::frame_shown() {
  if (tracing()) {
    if (!tally_.since.isValid()) {
      tally_.since.start();
      tally_.uploaded = uploaded_bytes();
    }
    ++tally_.frames;
    if (tally_.since.elapsed() >= 1000) {
      unsigned long long uploaded = uploaded_bytes();
      trace("second: %lld frames shown, %lld pixels drawn in %lld rectangles, %llu bytes "
            "uploaded",
            tally_.frames, tally_.pixels, tally_.rectangles, uploaded - tally_.uploaded);
      tally_ = {};
      tally_.since.start();
      tally_.uploaded = uploaded;
    }
  }
  starved_.stop();
  if (starving_) {
    trace("a frame was shown: seen again");
    starving_ = false;
    probe_.stop();
    look();
  }
}

// Nothing of it can be seen: the item hidden, its window not exposed (under kwin 5.27 Qt
// says so once kwin sends no more frame callbacks, as under a fullscreen window), or frames
// asked for and never shown.
bool PrivateScene::seen() const {
  QQuickWindow *shown_in = window();
  return isVisible() && shown_in != nullptr && shown_in->isExposed() &&
         shown_in->visibility() != QWindow::Hidden &&
         shown_in->visibility() != QWindow::Minimized && !starving_;
}

// Continued as soon as it is seen; paused once it has been unseen a while.
void PrivateScene::look() {
  if (scene_ == nullptr) {
    return;
  }
  if (!seen()) {
    if (!unseen_.isActive() && scene_->play == ps::Play::playing) {
      unseen_.start();
    }
    return;
  }
  unseen_.stop();
  if (scene_->play == ps::Play::paused) {
    ps::resume_scene(*scene_);
    trace("resumed");
    emit playingChanged();
  }
}

void PrivateScene::pause_if_unseen() {
  if (scene_ != nullptr && !seen() && scene_->play == ps::Play::playing) {
    ps::pause_scene(*scene_);
    trace("paused");
    emit playingChanged();
  }
}

QSGNode *PrivateScene::updatePaintNode(QSGNode *old, UpdatePaintNodeData *) {
  auto *node = static_cast<SceneNode *>(old);
  if (scene_ == nullptr || scene_->framebuffer.width <= 0) {
    delete node;
    return nullptr;
  }
  const ps::Framebuffer &buffer = scene_->framebuffer;
  if (node == nullptr) {
    node = new SceneNode;
    node->setOwnsTexture(false);
    node->setFiltering(QSGTexture::Nearest);
  }
  std::vector<Rect> parts;
  if (node->generation != generation_) {
    node->texture = make_scene_texture(window(), buffer.width, buffer.height);
    node->generation = generation_;
    parts = {Rect{0, 0, buffer.width, buffer.height}};
    pending_.clear();
  } else {
    parts.swap(pending_);
  }
  node->texture->write({ps::pixels(*scene_), buffer.width, buffer.height, ps::stride(*scene_)},
                       parts);
  node->setTexture(node->texture->shown());
  node->setRect(QRectF(0, 0, buffer.width, buffer.height));
  node->markDirty(QSGNode::DirtyMaterial);
  return node;
}

} // namespace desktop::plasma
