import QtQuick
import QtQuick.Layouts
import Vantorel.Ui

// Step 3 of the setup wizard: the three moves on the iPhone or iPad, the
// last naming this PC's device name, and where to find the wizard again.
// The numbers stay outside the translation.
ColumnLayout {
    id: page

    required property UiGlobals ui
    property string device_name

    spacing: 14

    WizardText {
        objectName: "connect_title"
        ui: page.ui
        title: true
        text: page.ui.language.translate("Schritt 3: Verbinden")
    }

    WizardText {
        objectName: "connect_instruction_1"
        ui: page.ui
        text: "1.  " + page.ui.language.translate("Am iPhone oder iPad das Kontrollzentrum öffnen (oben rechts nach unten wischen).")
    }

    WizardText {
        objectName: "connect_instruction_2"
        ui: page.ui
        text: "2.  " + page.ui.language.translate("„Bildschirmsynchronisierung“ antippen.")
    }

    WizardText {
        objectName: "connect_instruction_3"
        ui: page.ui
        text: "3.  " + page.ui.language.translate("Diesen PC auswählen:") + " " + page.device_name
    }

    WizardText {
        objectName: "connect_tip"
        ui: page.ui
        size: 12
        text: page.ui.language.translate("Tipp: Einstellungen jederzeit mit Strg+, öffnen. Den Assistenten findest du dort unter „Verbindung“.")
        color: page.ui.theme.foreground_muted
    }
}
