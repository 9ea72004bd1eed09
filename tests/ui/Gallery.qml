import QtQuick
import QtQuick.Layouts
import Vantorel.Ui

// Every widget of the UI foundation in its states, on one window.
Window {
    id: root

    required property UiGlobals ui
    property bool show_part: false
    property bool wifi: false
    property int passed_key: 0
    signal saved()
    signal switched(bool value)

    width: 640
    height: 400
    color: root.ui.theme.background

    Column {
        x: 16
        y: 16
        spacing: 16
        // Keys that a widget does not consume end up here.
        Keys.onPressed: (event) => root.passed_key = event.key

        Row {
            spacing: 12
            ActionButton {
                objectName: "normal"
                ui: root.ui
                width: implicitWidth
                height: 36
                text: root.ui.language.translate("Abbrechen")
            }
            ActionButton {
                objectName: "primary"
                ui: root.ui
                width: implicitWidth
                height: 36
                primary: true
                text: root.ui.language.translate("Speichern")
                onClicked: root.saved()
            }
            ActionButton {
                objectName: "disabled"
                ui: root.ui
                width: implicitWidth
                height: 36
                enabled: false
                text: root.ui.language.translate("Später")
            }
            ActionButton {
                objectName: "disabled_primary"
                ui: root.ui
                width: implicitWidth
                height: 36
                primary: true
                enabled: false
                text: root.ui.language.translate("Jetzt installieren")
            }
        }

        Row {
            spacing: 4
            Repeater {
                model: ["close", "stop", "fullscreen", "info", "screen_mirroring", "sound_off", "camera", "gear", "sound_on"]
                IconButton {
                    required property string modelData
                    objectName: "icon_" + modelData
                    ui: root.ui
                    width: 40
                    height: 40
                    icon: root.ui.icons[modelData]
                    label: root.ui.language.translate("Symbol")
                }
            }
        }

        Row {
            spacing: 4
            IconButton {
                objectName: "icon_checked"
                ui: root.ui
                width: 40
                height: 40
                checked: true
                icon: root.ui.icons.sound_off
                label: root.ui.language.translate("Ton aus")
            }
            IconButton {
                objectName: "icon_disabled"
                ui: root.ui
                width: 40
                height: 40
                enabled: false
                icon: root.ui.icons.camera
                label: root.ui.language.translate("Bildschirmfoto")
            }
            IconButton {
                objectName: "icon_checked_disabled"
                ui: root.ui
                width: 40
                height: 40
                checked: true
                enabled: false
                icon: root.ui.icons.sound_off
                label: root.ui.language.translate("Ton aus")
            }
            IconButton {
                objectName: "icon_empty"
                ui: root.ui
                width: 40
                height: 40
                label: root.ui.language.translate("Leer")
            }
        }

        Row {
            spacing: 16
            ToggleSwitch {
                objectName: "switch_off"
                ui: root.ui
                height: 24
                label: root.ui.language.translate("WLAN")
                checked: root.wifi
                onToggled: (value) => root.switched(value)
            }
            ToggleSwitch {
                objectName: "switch_on"
                ui: root.ui
                height: 32
                checked: true
                label: root.ui.language.translate("Automatische Updates")
            }
            SectionHeader {
                objectName: "header"
                ui: root.ui
                text: root.ui.language.translate("Allgemein")
            }
            PathIcon {
                objectName: "big_icon"
                ui: root.ui
                width: 48
                height: 48
                stroke_width: 2
                path: root.ui.icons.screen_mirroring
            }
        }

        Row {
            spacing: 16
            ActionButton {
                objectName: "tall"
                ui: root.ui
                width: 120
                height: 60
                text: root.ui.language.translate("Hoch")
            }
            RowLayout {
                width: 60
                height: 36
                ActionButton {
                    objectName: "squeezed"
                    ui: root.ui
                    text: root.ui.language.translate("Diagnose öffnen")
                }
            }
        }

        ColumnLayout {
            objectName: "part_column"
            width: 200
            spacing: 0
            ConditionalPart {
                objectName: "part"
                condition: root.show_part
                Layout.fillWidth: true
                sourceComponent: Component {
                    Rectangle {
                        objectName: "part_content"
                        property string typed
                        implicitHeight: 20
                        color: root.ui.theme.warning
                    }
                }
            }
            Rectangle {
                objectName: "below_part"
                Layout.fillWidth: true
                implicitHeight: 10
                color: root.ui.theme.success
            }
        }
    }
}
