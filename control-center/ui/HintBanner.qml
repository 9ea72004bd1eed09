import QtQuick
import Vantorel.Ui

// The card at the top of the main window with an error or hint, the buttons
// "Diagnose" and the action the application names, and a close button.
Rectangle {
    id: card

    required property UiGlobals ui
    property string text
    property string action_text
    signal open_diagnostics()
    signal run_hint_action()
    signal dismiss_hint()

    // One line of text gives 56; the 40 is the close button's height.
    implicitHeight: Math.max(message.contentHeight, 40) + 16
    color: card.ui.theme.surface
    border.color: card.ui.theme.border
    border.width: 1
    radius: 8

    // Declared left to right, the order in which assistive technology reads
    // the cells and Tab reaches the buttons: message, "Diagnose", action,
    // close button. The positions run from the right: the close button at
    // the right padding of 8, each button 8 left of the next, and the
    // message takes what is left after the left padding of 16.
    Text {
        id: message
        objectName: "hint_message"
        x: 16
        y: 8
        width: Math.max(diagnose.x - 8 - 16, 0)
        height: card.height - 16
        text: card.text
        color: card.ui.theme.danger
        font: card.ui.font
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: card.text
    }

    ActionButton {
        id: diagnose
        objectName: "hint_diagnose"
        ui: card.ui
        text: card.ui.language.translate("Diagnose")
        x: action.x - 8 - width
        y: 8
        width: implicitWidth
        height: Math.max(card.height - 16, 36)
        onClicked: card.open_diagnostics()
    }

    ActionButton {
        id: action
        objectName: "hint_action"
        ui: card.ui
        text: card.action_text
        primary: true
        x: close.x - 8 - width
        y: 8
        width: implicitWidth
        height: Math.max(card.height - 16, 36)
        onClicked: card.run_hint_action()
    }

    IconButton {
        id: close
        objectName: "hint_close"
        ui: card.ui
        x: card.width - 8 - 40
        y: 8
        width: 40
        height: 40
        icon: "M6 6l12 12 M18 6L6 18"
        label: card.ui.language.translate("Hinweis schließen")
        onClicked: card.dismiss_hint()
    }
}
