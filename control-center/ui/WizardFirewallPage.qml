import QtQuick
import QtQuick.Layouts
import Vantorel.Ui

// Step 2 of the setup wizard: why Windows needs a rule, the firewall
// verdict, "Firewall einrichten" while the rule is not in place, and the
// wizard's only "Erneut prüfen".
ColumnLayout {
    id: page

    required property UiGlobals ui
    property int firewall_state: 0
    property string firewall_text
    signal setup_firewall()
    signal recheck_network()

    spacing: 14

    WizardText {
        objectName: "firewall_title"
        ui: page.ui
        title: true
        text: page.ui.language.translate("Schritt 2: Firewall")
    }

    WizardText {
        objectName: "firewall_explanation"
        ui: page.ui
        text: page.ui.language.translate("Damit dein iPhone Vantorel findet, braucht Windows eine Freigabe – nur für dieses Programm und nur im privaten Heimnetz. Windows fragt dabei nach Administratorrechten.")
        color: page.ui.theme.foreground_muted
    }

    WizardStateRow {
        objectName: "firewall_state_row"
        ui: page.ui
        Layout.fillWidth: true
        state: page.firewall_state
        text: page.firewall_text
    }

    RowLayout {
        objectName: "firewall_buttons"
        Layout.fillWidth: true
        Layout.preferredHeight: 36
        spacing: 8

        ConditionalPart {
            objectName: "setup_firewall_part"
            condition: page.firewall_state !== 1
            Layout.minimumWidth: implicitWidth
            Layout.preferredHeight: 36
            sourceComponent: ActionButton {
                objectName: "setup_firewall_button"
                ui: page.ui
                primary: true
                text: page.ui.language.translate("Firewall einrichten")
                onClicked: page.setup_firewall()
            }
        }

        ActionButton {
            objectName: "recheck_button"
            ui: page.ui
            Layout.preferredHeight: 36
            text: page.ui.language.translate("Erneut prüfen")
            onClicked: page.recheck_network()
        }

        Item {
            Layout.fillWidth: true
        }
    }
}
