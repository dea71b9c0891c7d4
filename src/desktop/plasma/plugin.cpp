// SPDX-License-Identifier: MIT
// The QML module x11.xpursuit 1.0: its one type, PrivateScene.
#include <QQmlExtensionPlugin>
#include <QtQml>

#include "desktop/plasma/item.h"

class XpursuitPlugin : public QQmlExtensionPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)
public:
  void registerTypes(const char *uri) override {
    qmlRegisterType<desktop::plasma::PrivateScene>(uri, 1, 0, "PrivateScene");
  }
};

#include "plugin.moc"
