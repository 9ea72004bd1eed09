import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantorel.Ui

// The settings window: six sections of setting rows in one scrolling column,
// the red validation message and the buttons "Abbrechen" and "Speichern".
// Every control edits its property in place; only a language selection is
// raised at once, for the preview. The window never closes itself: leaving
// it is the application's answer to its callbacks.
Window {
    id: root

    required property UiGlobals ui

    // Edited in place by the controls.
    property int language_index: 0
    property string device_name: ""
    property bool autostart: false
    property bool topmost: false
    property int quality: 1
    property bool ipad_fill: false
    property bool software_decoder: false
    property bool pin_enabled: false
    property bool classic_receiver: false
    property bool automatic_updates: true
    property string pin: ""
    // Written by the application only.
    property string version_text: ""
    property string update_message: ""
    property bool update_check_enabled: true
    property string network_status: ""
    property int network_status_kind: 0
    property string message: ""

    // View state: the notification instructions shown.
    property bool show_instructions: false

    readonly property string device_name_description: root.ui.language.translate("So erscheint der PC am iPhone.")
    readonly property string quality_description: root.ui.language.translate("Bei Ruckeln 720p wählen.")
    readonly property string ipad_fill_description: root.ui.language.translate(
        "Nur beim iPad. Ohne Balken, dafür können Bildränder fehlen. Aus: ganzes Bild.")
    readonly property string software_decoder_description: root.ui.language.translate(
        "Hilft bei schwarzem Bild mit älteren Grafiktreibern.")
    readonly property string pin_protection_description: root.ui.language.translate(
        "Das iPhone muss beim Verbinden einen Code eingeben.")
    readonly property string setup_wizard_description: root.ui.language.translate(
        "Netzwerk, Firewall und Verbinden Schritt für Schritt.")
    readonly property string classic_receiver_description: root.ui.language.translate(
        "Verwendet den alten Taviro-Empfänger statt des neuen Empfängers. Nur einschalten, wenn die Verbindung sonst nicht klappt.")
    readonly property string diagnostics_description: root.ui.language.translate(
        "Netzwerkadapter, Firewall-Prüfung und Protokoll.")
    readonly property string notifications_description: root.ui.language.translate("Am iPhone ein- oder ausschalten.")

    signal cancel()
    signal save()
    signal language_changed(int index)
    signal setup_firewall()
    signal start_wizard()
    signal open_diagnostics()
    signal check_updates()

    title: root.ui.language.translate("Einstellungen")
    color: root.ui.theme.background
    minimumWidth: 600
    minimumHeight: 560
    width: 664
    height: 760

    // The standard widgets' brushes in the dark scheme.
    palette.window: root.ui.palette.background
    palette.windowText: root.ui.palette.foreground
    palette.base: root.ui.theme.background
    palette.text: root.ui.palette.foreground
    palette.button: root.ui.theme.border
    palette.buttonText: root.ui.palette.foreground
    palette.mid: root.ui.theme.border
    palette.dark: root.ui.theme.foreground_muted
    palette.highlight: root.ui.palette.accent_background
    palette.highlightedText: root.ui.palette.accent_foreground
    palette.placeholderText: root.ui.theme.foreground_muted

    function quality_entry(index) {
        return index === 2 ? root.ui.language.translate("4K · 60 FPS (experimentell)") : quality_combo.model[index] ?? ""
    }

    // Where the keyboard (Tab, Shift+Tab) or assistive technology moves the
    // focus, the view scrolls the least that shows the focused control: its
    // row whole where that fits, so that the title shows too. A keyboard
    // user sees where they are, and a screen reader finds the control
    // showing. A press, and the focus that comes back with the window, leave
    // the view where the user put it: the pressed control stays under the
    // pointer.
    FocusMoves {
        window: root
        onMoved: (focused) => root.reveal(focused)
    }

    function reveal(focused) {
        let row = focused
        while (row && row.parent !== column)
            row = row.parent
        if (!row)
            return
        const view = scroll.contentItem
        const place = focused.mapToItem(view.contentItem, 0, 0)
        const row_y = row.mapToItem(view.contentItem, 0, 0).y
        view.contentX = root.scrolled_to(view.contentX, view.width, place.x, focused.width, view.contentWidth)
        view.contentY = root.scrolled_to(view.contentY, view.height, row_y, row.height, view.contentHeight)
    }
    // The scroll position nearest to `position` that shows the stretch from
    // `start` of `length` in a visible extent of `extent`; its start where it
    // does not fit.
    function scrolled_to(position, extent, start, length, content) {
        const wanted = start < position ? start : Math.min(start, Math.max(position, start + length - extent))
        return Math.max(0, Math.min(wanted, content - extent))
    }

    // The content column's height with every child at its minimum height,
    // or at its preferred height brought up to that minimum (a card's
    // preferred height may lie below its 56 px), 8 px between neighbours.
    // Qt Quick layouts do not report these sums, so they are added up here.
    function column_height(preferred) {
        let total = 0
        let count = 0
        for (let i = 0; i < column.children.length; ++i) {
            const child = column.children[i]
            if (child.visible) {
                const least = child.Layout.minimumHeight
                total += preferred ? Math.max(least, child.Layout.preferredHeight) : least
                ++count
            }
        }
        return total + 8 * Math.max(0, count - 1)
    }
    // The widest child's minimum plus the scroll bar's strip at the right.
    function column_minimum_width() {
        let widest = 0
        for (let i = 0; i < column.children.length; ++i) {
            const child = column.children[i]
            if (child.visible)
                widest = Math.max(widest, child.Layout.minimumWidth)
        }
        return widest + 14
    }

    ColumnLayout {
        objectName: "root_layout"
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        ScrollView {
            id: scroll
            objectName: "scroll_area"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 50
            Layout.minimumHeight: 50
            Layout.preferredHeight: 0
            // Its size is the root layout's to give; the content's size
            // must not feed back into it.
            implicitWidth: 0
            implicitHeight: 0
            contentWidth: Math.max(scroll.availableWidth, root.column_minimum_width())
            contentHeight: Math.max(scroll.availableHeight, root.column_height(false))
            ScrollBar.vertical.policy: scroll.contentHeight > scroll.availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            ScrollBar.horizontal.policy: scroll.contentWidth > scroll.availableWidth ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff

            Item {
                objectName: "viewport"
                width: scroll.contentWidth
                height: scroll.contentHeight

                // Packed from the top: the column is never taller than its
                // children want, so height they do not take stays empty below.
                ColumnLayout {
                    id: column
                    objectName: "content_column"
                    width: parent.width - 14
                    height: Math.min(parent.height, root.column_height(true))
                    spacing: 8

                    Caption { ui: root.ui; text: root.ui.language.translate("Allgemein") }

                    SettingRow {
                        ui: root.ui
                        title: root.ui.language.translate("Sprache")
                        control: language_combo
                        control_minimum_height: Math.max(32, language_combo.implicitHeight)
                        ComboBox {
                            id: language_combo
                            objectName: "language_combo"
                            width: 240
                            font: root.ui.font
                            model: ["Deutsch", "English"]
                            currentIndex: root.language_index
                            onActivated: (index) => {
                                root.language_index = index
                                root.language_changed(root.language_index)
                            }
                            Accessible.name: root.ui.language.translate("Sprache")
                        }
                    }

                    SettingRow {
                        ui: root.ui
                        title: root.ui.language.translate("Gerätename")
                        line_text: root.device_name_description
                        line_name: "DeviceNameHint"
                        control: device_name_field
                        control_minimum_height: Math.max(32, device_name_field.implicitHeight)
                        LineField {
                            id: device_name_field
                            objectName: "device_name_field"
                            width: 240
                            font: root.ui.font
                            text: root.device_name
                            onTextChanged: if (device_name_field.text !== root.device_name) root.device_name = device_name_field.text
                            Accessible.name: root.ui.language.translate("Gerätename")
                        }
                    }

                    SwitchRow {

                        ui: root.ui
                        objectName: "autostart_row"
                        title: root.ui.language.translate("Mit Windows starten")
                        value: root.autostart
                        onEdited: (value) => root.autostart = value
                    }

                    SwitchRow {

                        ui: root.ui
                        objectName: "topmost_row"
                        title: root.ui.language.translate("Immer im Vordergrund")
                        value: root.topmost
                        onEdited: (value) => root.topmost = value
                    }

                    Caption { ui: root.ui; text: root.ui.language.translate("Bild und Ton") }

                    SettingRow {
                        ui: root.ui
                        title: root.ui.language.translate("Qualität")
                        line_text: root.quality_description
                        line_name: "QualityHint"
                        control: quality_combo
                        control_minimum_height: Math.max(32, quality_combo.implicitHeight)
                        ComboBox {
                            id: quality_combo
                            objectName: "quality_combo"
                            width: 240
                            font: root.ui.font
                            // A model that never changes, so a language switch
                            // cannot reset the index; the 4K entry is translated
                            // where it is shown.
                            model: ["720p · 30 FPS", "1080p · 60 FPS", "4K · 60 FPS (experimentell)"]
                            displayText: root.quality_entry(currentIndex)
                            delegate: ItemDelegate {
                                required property int index
                                width: quality_combo.width
                                font: root.ui.font
                                text: root.quality_entry(index)
                                highlighted: quality_combo.highlightedIndex === index
                            }
                            currentIndex: root.quality
                            onActivated: (index) => root.quality = index
                            Accessible.name: root.ui.language.translate("Qualität")
                        }
                    }

                    SwitchRow {

                        ui: root.ui
                        objectName: "ipad_fill_row"
                        title: root.ui.language.translate("iPad: Fenster ausfüllen")
                        line_text: root.ipad_fill_description
                        line_name: "IpadFillHint"
                        value: root.ipad_fill
                        onEdited: (value) => root.ipad_fill = value
                    }

                    SwitchRow {

                        ui: root.ui
                        objectName: "software_decoder_row"
                        title: root.ui.language.translate("Software-Decodierung")
                        line_text: root.software_decoder_description
                        line_name: "SoftwareDecoderHint"
                        value: root.software_decoder
                        onEdited: (value) => root.software_decoder = value
                    }

                    Caption { ui: root.ui; text: root.ui.language.translate("Sicherheit") }

                    SwitchRow {

                        ui: root.ui
                        objectName: "pin_enabled_row"
                        title: root.ui.language.translate("PIN-Schutz")
                        line_text: root.pin_protection_description
                        line_name: "PinProtectionHint"
                        value: root.pin_enabled
                        onEdited: (value) => root.pin_enabled = value
                    }

                    ConditionalPart {
                        objectName: "PinRow"
                        condition: root.pin_enabled
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumHeight: 56
                        Layout.preferredHeight: item ? item.Layout.preferredHeight : 0
                        sourceComponent: PinRow {
                            ui: root.ui
                            settings: root
                        }
                    }

                    Caption { ui: root.ui; text: root.ui.language.translate("Verbindung") }

                    ButtonRow {

                        ui: root.ui
                        objectName: "firewall_row"
                        title: root.ui.language.translate("Firewall und Netzwerk")
                        line_text: root.network_status
                        line_color: root.network_status_kind === 1 ? root.ui.theme.success
                                  : root.network_status_kind === 2 ? root.ui.theme.warning
                                  : root.ui.theme.foreground_muted
                        line_name: "NetworkStatusText"
                        button_text: root.ui.language.translate("Firewall einrichten")
                        primary: root.network_status_kind === 2
                        onClicked: root.setup_firewall()
                    }

                    ButtonRow {

                        ui: root.ui
                        objectName: "wizard_row"
                        title: root.ui.language.translate("Einrichtungsassistent")
                        line_text: root.setup_wizard_description
                        line_name: "SetupWizardHint"
                        button_text: root.ui.language.translate("Starten")
                        onClicked: root.start_wizard()
                    }

                    SwitchRow {

                        ui: root.ui
                        objectName: "classic_receiver_row"
                        title: root.ui.language.translate("Klassischer Empfänger")
                        line_text: root.classic_receiver_description
                        line_name: "ClassicReceiverHint"
                        value: root.classic_receiver
                        onEdited: (value) => root.classic_receiver = value
                    }

                    ButtonRow {

                        ui: root.ui
                        objectName: "diagnostics_row"
                        title: root.ui.language.translate("Diagnose")
                        line_text: root.diagnostics_description
                        line_name: "DiagnosticsHint"
                        button_text: root.ui.language.translate("Öffnen")
                        onClicked: root.open_diagnostics()
                    }

                    Caption { ui: root.ui; text: root.ui.language.translate("Updates") }

                    ButtonRow {

                        ui: root.ui
                        objectName: "update_row"
                        title: root.version_text
                        line_text: root.update_message
                        line_name: "UpdateMessageText"
                        button_text: root.ui.language.translate("Nach Updates suchen")
                        button_enabled: root.update_check_enabled
                        onClicked: root.check_updates()
                    }

                    SwitchRow {

                        ui: root.ui
                        objectName: "automatic_updates_row"
                        title: root.ui.language.translate("Automatisch nach Updates suchen")
                        value: root.automatic_updates
                        onEdited: (value) => root.automatic_updates = value
                    }

                    Caption { ui: root.ui; text: root.ui.language.translate("Hilfe") }

                    ButtonRow {

                        ui: root.ui
                        objectName: "instructions_row"
                        title: root.ui.language.translate("Mitteilungen beim Spiegeln")
                        line_text: root.notifications_description
                        line_name: "NotificationsHint"
                        button_text: root.show_instructions ? root.ui.language.translate("Anleitung ausblenden")
                                                            : root.ui.language.translate("Anleitung anzeigen")
                        onClicked: root.show_instructions = !root.show_instructions
                    }

                    ConditionalPart {
                        id: howto
                        objectName: "NotificationsHowto"
                        condition: root.show_instructions
                        Layout.fillWidth: true
                        Layout.minimumHeight: item ? Math.ceil(item.implicitHeight) : 0
                        Layout.preferredHeight: item ? Math.ceil(item.implicitHeight) : 0
                        sourceComponent: DescriptionLine {
                            ui: root.ui
                            font.pixelSize: root.ui.font.pixelSize
                            text: root.ui.language.translate(
                                "Am iPhone: Einstellungen → Mitteilungen → Bildschirmfreigabe → Mitteilungen erlauben.\n\n"
                                + "Dort Mitteilungen ein- oder ausschalten. Der Menüpunkt hängt von der iOS-Version ab. "
                                + "Fokus und die Mitteilungseinstellungen der jeweiligen App gelten weiterhin.\n\n"
                                + "Vantorel kann diese iPhone-Einstellung nicht ändern.")
                        }
                    }
                }
            }
        }

        ConditionalPart {
            objectName: "SettingsMessageText"
            condition: root.message.length > 0
            Layout.fillWidth: true
            Layout.minimumHeight: item ? Math.ceil(item.implicitHeight) : 0
            Layout.preferredHeight: item ? Math.ceil(item.implicitHeight) : 0
            sourceComponent: DescriptionLine {
                ui: root.ui
                color: root.ui.theme.danger
                font.pixelSize: root.ui.font.pixelSize
                text: root.message
            }
        }

        // The two buttons at the right end, Save last. Anchored rather than
        // in a positioner: a positioner places its children only at the next
        // frame, so right after a language switch a click would meet the
        // new, narrower Save button still at the old one's left edge.
        Item {
            objectName: "footer"
            Layout.fillWidth: true
            Layout.minimumWidth: cancel_button.width + 8 + save_button.width
            Layout.minimumHeight: 36
            Layout.preferredHeight: 36

            ActionButton {
                id: cancel_button
                objectName: "cancel_button"
                ui: root.ui
                anchors.right: save_button.left
                anchors.rightMargin: 8
                width: Math.ceil(implicitWidth)
                height: Math.max(parent.height, 36)
                text: root.ui.language.translate("Abbrechen")
                onClicked: root.cancel()
            }

            ActionButton {
                id: save_button
                objectName: "save_button"
                ui: root.ui
                anchors.right: parent.right
                width: Math.ceil(implicitWidth)
                height: Math.max(parent.height, 36)
                text: root.ui.language.translate("Speichern")
                primary: true
                onClicked: root.save()
            }
        }
    }

    // The kinds of children of the content column.
    component Caption: SectionHeader {
        Layout.fillWidth: true
        Layout.minimumHeight: Math.ceil(implicitHeight)
        Layout.preferredHeight: Math.ceil(implicitHeight)
        Layout.maximumHeight: Math.ceil(implicitHeight)
        Layout.minimumWidth: Math.ceil(implicitWidth)
    }

    // A row whose switch is linked to a window property both ways: the
    // Binding survives the switch flipping itself, and the flip is written
    // back, so later writes by the application show again.
    component SwitchRow: SettingRow {
        id: switch_row
        property bool value
        signal edited(bool value)
        control: toggle
        control_minimum_height: 24
        ToggleSwitch {
            id: toggle
            objectName: switch_row.objectName.replace("_row", "_switch")
            ui: switch_row.ui
            width: 40
            label: switch_row.title
            onToggled: (value) => switch_row.edited(value)
            Binding on checked { value: switch_row.value }
        }
    }

    component ButtonRow: SettingRow {
        id: button_row
        property string button_text
        property bool primary: false
        property bool button_enabled: true
        signal clicked()
        control: button
        control_minimum_height: 36
        ActionButton {
            id: button
            objectName: button_row.objectName.replace("_row", "_button")
            ui: button_row.ui
            width: implicitWidth
            text: button_row.button_text
            primary: button_row.primary
            enabled: button_row.button_enabled
            onClicked: button_row.clicked()
        }
    }
}
