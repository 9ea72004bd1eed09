import QtQuick
import Vantorel.Ui
import QtQuick.Layouts

// The program's square icon button; checkable in look and for assistive
// technology, but a click only raises `clicked`: the parent decides `checked`.
// Pointer and accessibility press both go through activate(), which refuses
// while disabled or while a modal window holds the button's window.
Rectangle {
    id: root

    required property UiGlobals ui
    property string icon
    property string label
    property bool checked: false
    signal clicked()

    // Asks nothing of a layout: no minimum, stretch in both directions.
    Layout.fillWidth: true
    Layout.fillHeight: true

    radius: 8
    border.width: 0
    color: root.checked ? root.ui.theme.accent
         : (pointer.containsMouse && root.enabled) ? root.ui.theme.border
         : "transparent"

    Accessible.role: Accessible.Button
    Accessible.name: root.label
    Accessible.checkable: true
    Accessible.checked: root.checked
    Accessible.onPressAction: root.activate()

    function activate() {
        if (root.enabled && !WindowHold.held(root))
            root.clicked()
    }

    PathIcon {
        ui: root.ui
        x: 10
        y: 10
        width: 20
        height: 20
        path: root.icon
        color: root.enabled ? root.ui.theme.foreground : root.ui.theme.foreground_muted
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.activate()
    }
}
