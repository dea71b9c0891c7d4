// SPDX-License-Identifier: MIT
// The wallpaper's page in "Configure Desktop and Wallpaper": the picture, its placement, the
// colour (Plasma saves every cfg_ property into the wallpaper's General group).
import QtQuick 2.15
import QtQuick.Controls 2.15 as QtControls
import QtQuick.Dialogs 1.3 as QtDialogs
import org.kde.kquickcontrols 2.0 as KQuickControls
import org.kde.kirigami 2.5 as Kirigami

Kirigami.FormLayout {
    id: root
    twinFormLayouts: parentLayout

    property string cfg_Image
    property int cfg_FillMode
    property alias cfg_Color: colorButton.color
    property alias cfg_UseColor: colorOnly.checked
    property alias formLayout: root

    QtControls.CheckBox {
        id: colorOnly
        Kirigami.FormData.label: "Under the chase:"
        text: "The colour alone"
    }

    Row {
        Kirigami.FormData.label: "Picture:"
        enabled: !colorOnly.checked
        spacing: Kirigami.Units.smallSpacing
        QtControls.Label {
            anchors.verticalCenter: parent.verticalCenter
            text: cfg_Image === "" ? "Plasma's default wallpaper" : cfg_Image
        }
        QtControls.Button {
            text: "Choose…"
            onClicked: pictureDialog.open()
        }
        QtControls.Button {
            text: "Default"
            enabled: cfg_Image !== ""
            onClicked: cfg_Image = ""
        }
    }

    QtControls.ComboBox {
        id: placement
        Kirigami.FormData.label: "Placement:"
        enabled: !colorOnly.checked
        textRole: "label"
        // Image.fillMode's values, as org.kde.image stores them.
        model: [
            { "label": "Scaled and cropped", "fillMode": Image.PreserveAspectCrop },
            { "label": "Scaled", "fillMode": Image.Stretch },
            { "label": "Scaled, keep proportions", "fillMode": Image.PreserveAspectFit },
            { "label": "Centered", "fillMode": Image.Pad },
            { "label": "Tiled", "fillMode": Image.Tile }
        ]
        onActivated: cfg_FillMode = model[currentIndex]["fillMode"]
        Component.onCompleted: {
            for (var i = 0; i < model.length; i++) {
                if (model[i]["fillMode"] === root.cfg_FillMode) {
                    currentIndex = i;
                }
            }
        }
    }

    KQuickControls.ColorButton {
        id: colorButton
        Kirigami.FormData.label: "Colour:"
        dialogTitle: "Colour around the picture, or instead of it"
    }

    QtDialogs.FileDialog {
        id: pictureDialog
        title: "Picture under the chase"
        nameFilters: ["Pictures (*.png *.jpg *.jpeg *.webp *.bmp *.svg)"]
        onAccepted: cfg_Image = fileUrl.toString()
    }
}
