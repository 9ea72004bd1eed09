import QtQuick
import QtQuick.Layouts
import Vantorel.Ui

// One verdict line of the setup wizard: a dot whose colour tells fine (1),
// needs action (2) or still checking, and the verdict text after it, wrapped
// when the row is too narrow for one line.
Item {
    id: row

    required property UiGlobals ui
    property int state: 0
    property string text

    implicitWidth: label.implicitWidth + 20
    implicitHeight: Math.max(10, label.height)
    Layout.minimumWidth: 20

    Rectangle {
        id: dot
        objectName: "state_dot"
        x: 0
        y: 6
        width: 10
        height: 10
        radius: 5
        color: row.state === 1 ? row.ui.theme.success
             : row.state === 2 ? row.ui.theme.warning
             : row.ui.theme.foreground_muted
    }

    Text {
        id: label
        objectName: "state_text"
        x: 20
        y: 0
        width: Math.min(implicitWidth, Math.max(row.width - 20, 0))
        height: implicitHeight
        text: row.text
        color: row.state === 2 ? row.ui.theme.warning : row.ui.theme.foreground
        font: row.ui.font
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: row.text
    }
}
