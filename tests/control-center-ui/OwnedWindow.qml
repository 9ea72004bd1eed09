import QtQuick
import Vantorel.Ui

// A stand-in secondary window for the modal stack: one button that counts
// clicks.
Window {
    id: root
    required property UiGlobals ui
    property int clicks: 0
    width: 300
    height: 200
    color: root.ui.theme.surface

    ActionButton {
        objectName: "button"
        ui: root.ui
        x: 20
        y: 20
        text: "OK"
        onClicked: root.clicks += 1
    }
}
