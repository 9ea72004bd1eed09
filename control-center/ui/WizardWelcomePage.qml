import QtQuick
import QtQuick.Layouts
import Vantorel.Ui

// Step 0 of the setup wizard: the screen-mirroring icon, the greeting and
// the introduction that names the three steps. It grows with the card's
// spare height; the extra room goes below the texts.
ColumnLayout {
    id: page

    required property UiGlobals ui

    spacing: 16

    PathIcon {
        objectName: "welcome_icon"
        ui: page.ui
        Layout.preferredWidth: 56
        Layout.preferredHeight: 56
        Layout.maximumHeight: 56
        path: page.ui.icons.screen_mirroring
        color: page.ui.theme.accent
        stroke_width: 2
    }

    WizardText {
        objectName: "welcome_title"
        ui: page.ui
        title: true
        size: 22
        Layout.fillHeight: true
        Layout.minimumHeight: implicitHeight
        text: page.ui.language.translate("Willkommen bei Vantorel")
    }

    WizardText {
        objectName: "welcome_introduction"
        ui: page.ui
        Layout.fillHeight: true
        Layout.minimumHeight: implicitHeight
        text: page.ui.language.translate("Spiegle den Bildschirm deines iPhones oder iPads mit Ton auf diesen PC. In drei kurzen Schritten ist alles bereit: Netzwerk prüfen, Firewall freigeben, verbinden.")
        color: page.ui.theme.foreground_muted
    }
}
