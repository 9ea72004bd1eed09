import QtQuick
import Vantorel.Ui

// The card below the hint banner with the state of a software update and
// the buttons "Jetzt installieren" and "Später".
Rectangle {
    id: card

    required property UiGlobals ui
    property string text
    property bool install_enabled: false
    property bool dismiss_enabled: true
    signal install_update()
    signal dismiss_update()

    // The 36 is the buttons' height.
    implicitHeight: Math.max(message.contentHeight, 36) + 16
    color: card.ui.theme.surface
    border.color: card.ui.theme.border
    border.width: 1
    radius: 8

    // Declared left to right, the order in which assistive technology reads
    // the cells and Tab reaches the buttons: message, "Jetzt installieren",
    // "Später". The positions run from the right padding of 8.
    Text {
        id: message
        objectName: "update_message"
        x: 16
        y: 8
        width: Math.max(install.x - 8 - 16, 0)
        height: card.height - 16
        text: card.text
        color: card.ui.palette.foreground
        font: card.ui.font
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: card.text
    }

    ActionButton {
        id: install
        objectName: "update_install"
        ui: card.ui
        text: card.ui.language.translate("Jetzt installieren")
        primary: true
        enabled: card.install_enabled
        x: later.x - 8 - width
        y: 8
        width: implicitWidth
        height: Math.max(card.height - 16, 36)
        onClicked: card.install_update()
    }

    ActionButton {
        id: later
        objectName: "update_later"
        ui: card.ui
        text: card.ui.language.translate("Später")
        enabled: card.dismiss_enabled
        x: card.width - 8 - width
        y: 8
        width: implicitWidth
        height: Math.max(card.height - 16, 36)
        onClicked: card.dismiss_update()
    }
}
