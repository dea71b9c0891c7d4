// SPDX-License-Identifier: MIT
// PrivateScene, the QML item of x11.xpursuit: a private scene at the item's size, shown as
// a texture written where xpursuit drew, paused while its window is not seen.
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <vector>

#include "desktop/geometry.h"

// Xlib's headers come with the scene's, and their macros (None, Bool, Unsorted) break Qt's:
// the item knows the scene by name only.
namespace desktop::private_scene {
struct Scene;
}

namespace desktop::plasma {

class PrivateScene : public QQuickItem {
  Q_OBJECT
  // What the private root shows under the scene: a picture file (a path or a file: URL) or
  // a wallpaper package's folder (the picture nearest the scene's size); "" for Plasma's
  // default wallpaper. Placed as Image.fillMode says (org.kde.image's values), on `color`.
  Q_PROPERTY(QString picture READ picture WRITE setPicture NOTIFY pictureChanged)
  Q_PROPERTY(int fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  // The colour alone, no picture.
  Q_PROPERTY(bool plain READ plain WRITE setPlain NOTIFY plainChanged)
  // The xpursuit to run; "" for $XPURSUIT_PLASMA_PROGRAM, else the installed one, else PATH's.
  Q_PROPERTY(QString program READ program WRITE setProgram NOTIFY programChanged)
  // Whether xpursuit plays now (false while it starts, is paused or failed).
  Q_PROPERTY(bool playing READ playing NOTIFY playingChanged)
  // Why the last start failed or the scene ended; "" while it plays.
  Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)

public:
  explicit PrivateScene(QQuickItem *parent = nullptr);
  ~PrivateScene() override;

  QString picture() const { return picture_; }
  void setPicture(const QString &picture);
  int fillMode() const { return fill_mode_; }
  void setFillMode(int mode);
  QColor color() const { return color_; }
  void setColor(const QColor &color);
  bool plain() const { return plain_; }
  void setPlain(bool plain);
  QString program() const { return program_; }
  void setProgram(const QString &program);
  bool playing() const;
  QString failure() const { return failure_; }

signals:
  void pictureChanged();
  void fillModeChanged();
  void colorChanged();
  void plainChanged();
  void programChanged();
  void playingChanged();
  void failureChanged();

protected:
  QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;
  void geometryChanged(const QRectF &now, const QRectF &before) override;
  void itemChange(ItemChange change, const ItemChangeData &value) override;
  void componentComplete() override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void restart_soon();
  void start();
  void stop();
  void fail(const QString &why);
  void drawn();
  void child_ended();
  void frame_shown();
  bool seen() const;
  void look();
  void pause_if_unseen();

  QString picture_;
  int fill_mode_ = 2; // Image.PreserveAspectCrop, org.kde.image's default
  QColor color_ = QColor(0, 0, 0);
  bool plain_ = false;
  QString program_;
  QString failure_;

  std::unique_ptr<private_scene::Scene> scene_;
  std::unique_ptr<QSocketNotifier> drawing_; // the private server's connection
  std::unique_ptr<QSocketNotifier> ended_;   // xpursuit's pidfd
  int pidfd_ = -1;
  int generation_ = 0;        // of the scene, for the node to know a new one
  std::vector<Rect> pending_; // drawn and not yet written to the texture
  QTimer restart_;
  // Pausing: the window's exposure, and frames asked for that the window never shows.
  QTimer starved_;
  QTimer probe_;
  QTimer unseen_;
  bool starving_ = false;
  QMetaObject::Connection frames_;
  // For XPURSUIT_PLASMA_TRACE: what a second cost (frames shown, pixels drawn, bytes uploaded).
  struct Tally {
    QElapsedTimer since;
    long long frames = 0, rectangles = 0, pixels = 0;
    unsigned long long uploaded = 0;
  } tally_;
};

} // namespace desktop::plasma
