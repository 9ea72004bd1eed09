import QtQuick
import Vantorel.Ui

// A line that a settings row shows under its title, or one of the window's
// longer texts: word-wrapped at the width its place gives it, never elided,
// as high as its wrapped text, shown as written, never as markup. It only
// shows; it writes nothing.
Text {
    id: line

    required property UiGlobals ui

    color: line.ui.theme.foreground_muted
    font.family: line.ui.font.family
    font.pixelSize: 12
    wrapMode: Text.WordWrap
    textFormat: Text.PlainText
    height: Math.ceil(line.implicitHeight)

    Accessible.role: Accessible.StaticText
    Accessible.name: line.text
}
