import QtQuick
import QtQuick.Layouts
import Vantorel.Ui

// Step 1 of the setup wizard: same router, the network verdict, the PC's
// IPv4 adapters, and "Als Heimnetz einstufen" while only public networks
// are active (state 2).
ColumnLayout {
    id: page

    required property UiGlobals ui
    property int network_state: 0
    property string network_text
    property string network_report
    signal make_network_private()

    spacing: 14

    WizardText {
        objectName: "network_title"
        ui: page.ui
        title: true
        text: page.ui.language.translate("Schritt 1: Netzwerk")
    }

    WizardText {
        objectName: "network_explanation"
        ui: page.ui
        text: page.ui.language.translate("PC und iPhone/iPad müssen mit demselben Router verbunden sein. Ethernet am PC ist erlaubt. Gastnetz, VPN und AP-Isolation können die Verbindung blockieren.")
        color: page.ui.theme.foreground_muted
    }

    WizardStateRow {
        objectName: "network_state_row"
        ui: page.ui
        Layout.fillWidth: true
        state: page.network_state
        text: page.network_text
    }

    WizardText {
        objectName: "network_report"
        ui: page.ui
        size: 12
        text: page.network_report
        color: page.ui.theme.foreground_muted
    }

    ConditionalPart {
        objectName: "make_private_part"
        condition: page.network_state === 2
        Layout.fillWidth: true
        Layout.preferredHeight: 36
        sourceComponent: Item {
            ActionButton {
                objectName: "make_private_button"
                ui: page.ui
                x: 0
                width: implicitWidth
                height: Math.max(parent.height, 36)
                primary: true
                text: page.ui.language.translate("Als Heimnetz einstufen")
                onClicked: page.make_network_private()
            }
        }
    }
}
