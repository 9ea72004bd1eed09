import QtQuick
import Vantorel.Ui
import QtQuick.Layouts

// The program's on/off switch: it flips its own `checked` when activated and
// then raises `toggled` with the new value. A parent that links `checked` to
// its model both ways writes the value back in `onToggled`. Pointer, Space
// and the accessibility actions all go through toggle(), which refuses
// while disabled or while a modal window holds the switch's window.
Item {
    id: root

    required property UiGlobals ui
    property bool checked: false
    property string label
    signal toggled(bool value)

    // Exactly 40 wide, at least 24 high; track and knob centred vertically.
    implicitWidth: 40
    implicitHeight: 24
    Layout.minimumWidth: 40
    Layout.maximumWidth: 40
    Layout.minimumHeight: 24
    Layout.fillWidth: true
    Layout.fillHeight: true

    Accessible.role: Accessible.CheckBox
    Accessible.name: root.label
    Accessible.checkable: true
    Accessible.checked: root.checked
    Accessible.onPressAction: root.toggle()

    function toggle() {
        if (!root.enabled || WindowHold.held(root))
            return
        root.checked = !root.checked
        root.toggled(root.checked)
    }

    Rectangle {
        id: track
        x: 0
        y: (root.height - 20) / 2
        width: 40
        height: 20
        radius: 10
        color: root.checked ? root.ui.theme.accent : root.ui.theme.border
        Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.Linear } }
        border.width: keyFocus.activeFocus ? 2 : 1
        border.color: keyFocus.activeFocus ? root.ui.theme.foreground : root.ui.theme.border
    }

    Rectangle {
        id: knob
        x: root.checked ? 23 : 3
        y: (root.height - 14) / 2
        width: 14
        height: 14
        radius: 7
        color: root.ui.theme.foreground
        // cubic-bezier(0.42, 0, 0.58, 1): slow at both ends
        Behavior on x {
            NumberAnimation { duration: 150; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
        }
    }

    Item {
        id: keyFocus
        anchors.fill: parent
        activeFocusOnTab: true
        Keys.onPressed: (event) => {
            event.accepted = event.key === Qt.Key_Space
            if (event.accepted)
                root.toggle()
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onPressed: keyFocus.forceActiveFocus(Qt.MouseFocusReason)
        onClicked: root.toggle()
    }
}
