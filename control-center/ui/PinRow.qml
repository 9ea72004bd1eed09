import QtQuick
import QtQuick.Controls.Basic
import Vantorel.Ui

// The PIN entry under the PIN-protection row. The text lives in the window's
// `pin`, so it survives this row being dropped and made again.
SettingRow {
    id: pin_row

    required property QtObject settings

    title: "PIN"
    control: field
    control_minimum_height: Math.max(32, field.implicitHeight)

    LineField {
        id: field
        objectName: "pin_field"
        width: 240
        font: pin_row.ui.font
        inputMethodHints: Qt.ImhDigitsOnly
        placeholderText: pin_row.ui.language.translate("Leer = zufälliger Code")
        text: pin_row.settings.pin
        onTextChanged: if (field.text !== pin_row.settings.pin) pin_row.settings.pin = field.text
        Accessible.name: "PIN"
    }
}
