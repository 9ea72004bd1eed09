import QtQuick
import Vantorel.Ui

// The small frameless bar that floats over the mirrored picture: full
// screen, screenshot, sound and disconnect. The application shows it by
// moving it over the picture and hides it by parking it off screen.
Window {
    id: root

    required property UiGlobals ui

    property bool connected: false
    property bool screenshot_enabled: false
    property bool muted: false
    // Flipped each time the bar comes back on screen: the one-step change of
    // the background makes the window draw its content anew.
    property bool redraw_toggle: false

    signal toggle_fullscreen()
    signal save_screenshot()
    signal toggle_mute()
    signal disconnect()
    signal pointer_activity()

    title: "Vantorel"
    flags: Qt.Window | Qt.FramelessWindowHint
    width: 200
    height: 56
    minimumWidth: 200
    maximumWidth: 200
    minimumHeight: 56
    maximumHeight: 56
    color: root.redraw_toggle ? "#262627" : root.ui.theme.surface

    // Behind the buttons and around them; its hover handler sees every
    // pointer move over the bar, over the buttons too.
    Item {
        objectName: "pointer_area"
        anchors.fill: parent

        HoverHandler {
            onPointChanged: root.pointer_activity()
        }

        IconButton {
            objectName: "fullscreen_button"
            ui: root.ui
            x: 8; y: 8; width: 40; height: 40
            icon: root.ui.icons.fullscreen
            label: root.ui.language.translate("Vollbild (F11)")
            onClicked: root.toggle_fullscreen()
        }

        IconButton {
            objectName: "screenshot_button"
            ui: root.ui
            x: 56; y: 8; width: 40; height: 40
            icon: root.ui.icons.camera
            label: root.ui.language.translate("Screenshot speichern")
            enabled: root.screenshot_enabled
            onClicked: root.save_screenshot()
        }

        IconButton {
            objectName: "sound_button"
            ui: root.ui
            x: 104; y: 8; width: 40; height: 40
            icon: root.muted ? root.ui.icons.sound_off : root.ui.icons.sound_on
            label: root.muted ? root.ui.language.translate("Ton einschalten") : root.ui.language.translate("Ton ausschalten")
            checked: root.muted
            onClicked: root.toggle_mute()
        }

        IconButton {
            objectName: "disconnect_button"
            ui: root.ui
            x: 152; y: 8; width: 40; height: 40
            icon: root.ui.icons.stop
            label: root.ui.language.translate("Verbindung trennen")
            enabled: root.connected
            onClicked: root.disconnect()
        }
    }
}
