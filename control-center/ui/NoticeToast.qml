import QtQuick
import Vantorel.Ui

// The 32 px notice line at the bottom of the main window: one line, centred,
// never wrapped, on the window's background.
Text {
    id: notice

    required property UiGlobals ui

    color: notice.ui.theme.foreground_muted
    font.family: notice.ui.font.family
    font.pixelSize: 12
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    wrapMode: Text.NoWrap
    textFormat: Text.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: notice.text
}
