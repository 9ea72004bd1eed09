import QtQuick
import Vantorel.Ui

// The small grey caption above a group of setting rows; the parent gives the
// text and places it.
Text {
    id: root

    required property UiGlobals ui

    color: root.ui.theme.foreground_muted
    font.family: root.ui.font.family
    font.pixelSize: 12
    font.weight: 600

    Accessible.role: Accessible.StaticText
    Accessible.name: root.text
}
