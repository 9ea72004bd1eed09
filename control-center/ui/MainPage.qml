import QtQuick
import QtQuick.Layouts
import Vantorel.Ui

// The main window's home page: how to connect, the receiver's status, the
// pairing code while one is asked for, and the settings button.
Item {
    id: page

    required property UiGlobals ui
    property string connect_hint_text
    property string status_text
    property color status_color
    property string pin_text
    signal open_settings()

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 32
        anchors.rightMargin: 32
        anchors.topMargin: 16
        anchors.bottomMargin: 32
        spacing: 16

        Item {
            Layout.fillWidth: true
            Layout.minimumHeight: 40
            Layout.maximumHeight: 40
            Layout.preferredHeight: 40

            IconButton {
                objectName: "settings_button"
                ui: page.ui
                x: Math.max(page.width - 64 - 40, 0)
                y: 0
                width: 40
                height: 40
                icon: "M18.5 12a6.5 6.5 0 1 1-13 0a6.5 6.5 0 1 1 13 0z M14.5 12a2.5 2.5 0 1 1-5 0a2.5 2.5 0 1 1 5 0z M12 5.5V3 M12 21v-2.5 M5.5 12H3 M21 12h-2.5 M7.4 7.4L5.6 5.6 M18.4 18.4l-1.8-1.8 M16.6 7.4l1.8-1.8 M5.6 18.4l1.8-1.8"
                label: page.ui.language.translate("Einstellungen")
                onClicked: page.open_settings()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 0
            Layout.preferredHeight: 0
        }

        Item {
            Layout.fillWidth: true
            Layout.minimumHeight: 48
            Layout.maximumHeight: 48
            Layout.preferredHeight: 48

            PathIcon {
                objectName: "mirroring_icon"
                ui: page.ui
                x: Math.max(page.width - 64 - 48, 0) / 2
                y: 0
                width: 48
                height: 48
                path: "M5 4h9a2 2 0 0 1 2 2v7a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2z M10 9h9a2 2 0 0 1 2 2v7a2 2 0 0 1-2 2h-9a2 2 0 0 1-2-2v-7a2 2 0 0 1 2-2z"
                color: page.ui.theme.foreground_muted
                stroke_width: 2
            }
        }

        Text {
            objectName: "connect_hint"
            Layout.fillWidth: true
            text: page.connect_hint_text
            color: page.ui.palette.foreground
            font: page.ui.font
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            Accessible.role: Accessible.StaticText
            Accessible.name: page.connect_hint_text
        }

        Text {
            objectName: "status_line"
            Layout.fillWidth: true
            text: page.status_text
            color: page.status_color
            font.family: page.ui.font.family
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.NoWrap
            textFormat: Text.PlainText
            Accessible.role: Accessible.StaticText
            Accessible.name: page.status_text
        }

        ConditionalPart {
            objectName: "pin_code"
            condition: page.pin_text !== ""
            Layout.fillWidth: true
            Layout.preferredHeight: item ? item.implicitHeight : 0
            sourceComponent: PinCodeLabel {
                ui: page.ui
                text: page.pin_text
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 0
            Layout.preferredHeight: 0
        }

        Item {
            Layout.fillWidth: true
            Layout.minimumHeight: 40
            Layout.maximumHeight: 40
            Layout.preferredHeight: 40
        }
    }
}
