import QtQuick
import QtQuick.Layouts
import Vantorel.Ui

// One row of the settings window: a card with the title, under it an
// optional line that exists only while it has text, and one control at the
// right end, 8 px below the card's top and as tall as the card's inner
// height (never below the control's own minimum).
Rectangle {
    id: row

    required property UiGlobals ui
    property string title
    // The line under the title; it exists while this is not empty.
    property string line_text
    property color line_color: row.ui.theme.foreground_muted
    property string line_name
    // The row's control, declared as the row's child and laid out by it.
    required property Item control
    // The least height the control accepts.
    property real control_minimum_height: 24

    color: row.ui.theme.surface
    border.color: row.ui.theme.border
    border.width: 1
    radius: 8

    Layout.fillWidth: true
    // Between its minimum and its preferred height, as the column has room.
    Layout.fillHeight: true
    Layout.minimumWidth: row.control.width + 48
    Layout.minimumHeight: 56
    Layout.preferredHeight: Math.max(Math.ceil(stack.implicitHeight), row.control_minimum_height) + 16

    Binding { target: row.control; property: "x"; value: row.width - 16 - row.control.width }
    Binding { target: row.control; property: "y"; value: 8 }
    Binding { target: row.control; property: "height"; value: Math.max(row.height - 16, row.control_minimum_height) }

    // The text column: title and line as one group, centred on the inner
    // height while they fit, else from its top.
    Item {
        objectName: "text_column"
        x: 16
        y: 8
        width: Math.max(0, row.width - 48 - row.control.width)
        height: row.height - 16

        Column {
            id: stack
            width: parent.width
            y: Math.max(0, (parent.height - Math.ceil(stack.implicitHeight)) / 2)
            spacing: 4

            Text {
                objectName: "row_title"
                width: parent.width
                height: Math.ceil(implicitHeight)
                text: row.title
                color: row.ui.palette.foreground
                font: row.ui.font
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            ConditionalPart {
                objectName: row.line_name
                condition: row.line_text.length > 0
                width: parent.width
                sourceComponent: DescriptionLine {
                    ui: row.ui
                    text: row.line_text
                    color: row.line_color
                }
            }
        }
    }
}
