// SPDX-License-Identifier: MIT
// The wallpaper: one private scene at this screen's size over the configured picture.
import QtQuick 2.15
import x11.xpursuit 1.0

Rectangle {
    id: root
    color: wallpaper.configuration.Color

    PrivateScene {
        id: scene
        anchors.fill: parent
        picture: wallpaper.configuration.Image
        plain: wallpaper.configuration.UseColor
        fillMode: wallpaper.configuration.FillMode
        color: wallpaper.configuration.Color
    }

    Component.onCompleted: wallpaper.loading = false
}
