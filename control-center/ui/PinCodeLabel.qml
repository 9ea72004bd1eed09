import QtQuick
import Vantorel.Ui

// The main page's line with the pairing code the device asks for.
Text {
    id: label

    required property UiGlobals ui

    color: label.ui.palette.foreground
    font.family: label.ui.font.family
    font.pixelSize: 18
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.NoWrap
    textFormat: Text.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text
}
