import QtQuick
import QtQuick.Layouts
import Vantorel.Ui

// A text of a wizard page: as wide as the page, wrapped at word boundaries
// unless it is a title, in the window's font family, shown as written (a
// device name such as "<b>Büro" is no markup) and read out as it shows.
Text {
    id: label

    required property UiGlobals ui
    property bool title: false
    property int size: label.title ? 20 : 14

    Layout.fillWidth: true
    color: label.ui.palette.foreground
    font.family: label.ui.font.family
    font.pixelSize: label.size
    font.weight: label.title ? 600 : Font.Normal
    wrapMode: label.title ? Text.NoWrap : Text.WordWrap
    textFormat: Text.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text
}
