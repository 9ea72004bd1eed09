import QtQuick
import QtQuick.Layouts
import Vantorel.Ui

// The first-run setup wizard: a 600 x 440 card, centred in the element the
// main window gives it, with four step dots, the page of the current step
// and the navigation row. It only changes `step` and raises callbacks; the
// application decides when it shows and at which step.
Item {
    id: wizard

    required property UiGlobals ui
    property int step: 0
    property string device_name
    property int network_state: 0
    property string network_text
    property string network_report
    property int firewall_state: 0
    property string firewall_text
    signal finished()
    signal setup_firewall()
    signal make_network_private()
    signal recheck_network()

    Rectangle {
        id: card
        objectName: "wizard_card"
        x: Math.max(0, wizard.width - 600) / 2
        y: 0
        width: 600
        height: 440
        color: wizard.ui.theme.surface
        border.color: wizard.ui.theme.border
        border.width: 1
        radius: 12

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 32
            spacing: 20

            Row {
                id: dots
                Layout.preferredHeight: 8
                spacing: 8

                Repeater {
                    model: 4

                    Rectangle {
                        required property int index
                        objectName: "step_dot_" + index
                        height: 8
                        width: index === wizard.step ? 28 : 8
                        radius: 4
                        color: index <= wizard.step ? wizard.ui.theme.accent : wizard.ui.theme.border
                        Behavior on width { NumberAnimation { duration: 150; easing.type: Easing.Linear } }
                    }
                }
            }

            // The welcome page grows with the spacer below, each by half the
            // spare height (the layouts here know no stretch factors).
            ConditionalPart {
                objectName: "welcome_page"
                condition: wizard.step === 0
                Layout.fillWidth: true
                Layout.minimumHeight: implicitHeight
                Layout.preferredHeight: implicitHeight + Math.max(0, column.height - dots.Layout.preferredHeight
                                        - buttons.Layout.preferredHeight - 3 * column.spacing - implicitHeight) / 2
                sourceComponent: WizardWelcomePage {
                    ui: wizard.ui
                }
            }

            ConditionalPart {
                objectName: "network_page"
                condition: wizard.step === 1
                Layout.fillWidth: true
                Layout.preferredHeight: implicitHeight
                sourceComponent: WizardNetworkPage {
                    ui: wizard.ui
                    network_state: wizard.network_state
                    network_text: wizard.network_text
                    network_report: wizard.network_report
                    onMake_network_private: wizard.make_network_private()
                }
            }

            ConditionalPart {
                objectName: "firewall_page"
                condition: wizard.step === 2
                Layout.fillWidth: true
                Layout.preferredHeight: implicitHeight
                sourceComponent: WizardFirewallPage {
                    ui: wizard.ui
                    firewall_state: wizard.firewall_state
                    firewall_text: wizard.firewall_text
                    onSetup_firewall: wizard.setup_firewall()
                    onRecheck_network: wizard.recheck_network()
                }
            }

            ConditionalPart {
                objectName: "connect_page"
                condition: wizard.step === 3
                Layout.fillWidth: true
                Layout.preferredHeight: implicitHeight
                sourceComponent: WizardConnectPage {
                    ui: wizard.ui
                    device_name: wizard.device_name
                }
            }

            Item {
                objectName: "wizard_spacer"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 0
                Layout.preferredHeight: 0
            }

            RowLayout {
                id: buttons
                Layout.fillWidth: true
                Layout.preferredHeight: 36
                spacing: 8

                ConditionalPart {
                    objectName: "wizard_skip_part"
                    condition: wizard.step < 3
                    Layout.minimumWidth: implicitWidth
                    Layout.preferredHeight: 36
                    sourceComponent: ActionButton {
                        objectName: "wizard_skip"
                        ui: wizard.ui
                        text: wizard.ui.language.translate("Überspringen")
                        onClicked: wizard.finished()
                    }
                }

                Item {
                    Layout.fillWidth: true
                }

                ConditionalPart {
                    objectName: "wizard_back_part"
                    condition: wizard.step > 0
                    Layout.minimumWidth: implicitWidth
                    Layout.preferredHeight: 36
                    sourceComponent: ActionButton {
                        objectName: "wizard_back"
                        ui: wizard.ui
                        text: wizard.ui.language.translate("Zurück")
                        onClicked: wizard.step = wizard.step - 1
                    }
                }

                ActionButton {
                    objectName: "wizard_next"
                    ui: wizard.ui
                    Layout.preferredHeight: 36
                    primary: true
                    text: wizard.ui.language.translate(wizard.step === 3 ? "Fertig" : "Weiter")
                    onClicked: {
                        if (wizard.step === 3)
                            wizard.finished()
                        else
                            wizard.step = wizard.step + 1
                    }
                }
            }
        }
    }
}
