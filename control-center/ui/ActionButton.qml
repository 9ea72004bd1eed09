import QtQuick
import Vantorel.Ui
import QtQuick.Layouts

// The program's push button with a text label: normal or primary look,
// hover and pressed feedback, focus ring, activation by pointer, by Space or
// Return while focused, and by the accessibility default action; each of
// them goes through activate(), which refuses while disabled or while a
// modal window holds the button's window.
Item {
    id: root

    required property UiGlobals ui
    property string text
    property bool primary: false
    signal clicked()

    // At least the label plus 16 on each side and 36 high; no stretch.
    implicitWidth: label.implicitWidth + 32
    implicitHeight: 36
    Layout.minimumWidth: implicitWidth
    Layout.minimumHeight: 36

    Accessible.role: Accessible.Button
    Accessible.name: root.text
    Accessible.onPressAction: root.activate()

    function activate() {
        if (root.enabled && !WindowHold.held(root))
            root.clicked()
    }

    Rectangle {
        id: body
        y: (root.height - 36) / 2
        width: root.width
        height: 36
        radius: 6
        color: !root.enabled ? root.ui.theme.surface
             : pointer.pressed ? (root.primary ? "#2563D6" : root.ui.theme.background)
             : pointer.containsMouse ? (root.primary ? "#4A8DFF" : root.ui.theme.border)
             : (root.primary ? root.ui.theme.accent : root.ui.theme.surface)
        Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.Linear } }
        border.color: keyFocus.activeFocus ? root.ui.theme.foreground
                    : (root.primary && root.enabled) ? root.ui.theme.accent
                    : root.ui.theme.border
        border.width: keyFocus.activeFocus ? 2 : 1

        Text {
            id: label
            text: root.text
            color: root.enabled ? root.ui.theme.foreground : root.ui.theme.foreground_muted
            font: root.ui.font
            width: implicitWidth
            height: implicitHeight
            x: (root.width - width) / 2
            y: (36 - height) / 2
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.NoWrap
            textFormat: Text.PlainText
            Accessible.role: Accessible.StaticText
            Accessible.name: label.text
        }
    }

    Item {
        id: keyFocus
        anchors.fill: parent
        enabled: root.enabled
        activeFocusOnTab: true
        Keys.onPressed: (event) => {
            event.accepted = event.key === Qt.Key_Space || event.key === Qt.Key_Return
                          || event.key === Qt.Key_Enter
            if (event.accepted)
                root.activate()
        }
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onPressed: keyFocus.forceActiveFocus(Qt.MouseFocusReason)
        onClicked: root.activate()
    }
}
