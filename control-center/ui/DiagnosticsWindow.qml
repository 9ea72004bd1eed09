import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Fusion
import Vantorel.Ui

// The diagnostics and help window: the network report, the receiver's ports,
// the current verdict, a short troubleshooting guide and the log, newest line
// first, with buttons for the firewall set-up, a new check, the log folder
// and closing. The application writes the three texts and handles the
// callbacks; the window has no logic of its own.
Window {
    id: root

    required property UiGlobals ui

    property string status_text
    property string log_text
    property string network_report

    signal close()
    signal setup_firewall()
    signal open_log_folder()
    signal recheck()

    title: root.ui.language.translate("Diagnose & Hilfe · Vantorel")
    color: root.ui.theme.background
    minimumWidth: 560
    minimumHeight: 480
    width: 800
    height: 640

    component WrappedText: Text {
        Layout.fillWidth: true
        color: root.ui.theme.foreground_muted
        font: root.ui.font
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        WrappedText {
            objectName: "report_text"
            text: root.network_report
        }

        WrappedText {
            objectName: "ports_text"
            text: root.ui.language.translate("mDNS: im Empfänger integriert · Bonjour ist nicht erforderlich\n"
                                             + "AirPlay: TCP/UDP 48000–48002 · Discovery: UDP 5353\n"
                                             + "Firewall-Freigaben gelten nur im privaten lokalen Netz.")
        }

        // The buttons keep their minimum widths from the left; the rest of
        // the row stays empty.
        Row {
            objectName: "button_row"
            Layout.fillWidth: true
            Layout.minimumHeight: 36
            Layout.preferredHeight: 36
            Layout.maximumHeight: 36
            spacing: 8

            ActionButton {
                objectName: "setup_firewall_button"
                ui: root.ui
                width: implicitWidth
                height: parent.height
                text: root.ui.language.translate("Firewall einrichten")
                primary: true
                onClicked: root.setup_firewall()
            }

            ActionButton {
                objectName: "recheck_button"
                ui: root.ui
                width: implicitWidth
                height: parent.height
                text: root.ui.language.translate("Erneut prüfen")
                onClicked: root.recheck()
            }

            ActionButton {
                objectName: "log_folder_button"
                ui: root.ui
                width: implicitWidth
                height: parent.height
                text: root.ui.language.translate("Logordner öffnen")
                onClicked: root.open_log_folder()
            }
        }

        WrappedText {
            objectName: "status_text"
            text: root.status_text
        }

        WrappedText {
            objectName: "help_text"
            text: root.ui.language.translate("Nicht sichtbar: gleiches Netz, Profil Privat, VPN/Gastnetz/AP-Isolation prüfen.\n"
                                             + "Schwarzes Bild: Home-Bildschirm testen; geschützte Inhalte können gesperrt sein.\n"
                                             + "Kein Ton: Windows-Ausgabe und Lautstärkemixer prüfen.\n"
                                             + "Ruckeln: 720p/30 FPS wählen, PC per Ethernet anbinden.\n"
                                             + "Mehr Hilfe: README im Installationsordner.")
        }

        Text {
            objectName: "log_caption"
            Layout.fillWidth: true
            text: root.ui.language.translate("Protokoll (neueste Einträge oben)")
            color: root.ui.palette.foreground
            font.family: root.ui.font.family
            font.pixelSize: 12
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        // The toolkit's text view on a style of our choosing, in the dark
        // scheme: the platform's light palette would draw dark text and a
        // light scroll bar on the dark window. It gets what height the other
        // cells leave, never less than none.
        ScrollView {
            id: logView
            objectName: "log_view"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 0
            Layout.preferredHeight: 0
            // Squeezed to no height, its scroll bars must not show above it.
            clip: true
            palette.window: root.ui.palette.background
            palette.windowText: root.ui.palette.foreground
            palette.base: root.ui.palette.background
            palette.alternateBase: root.ui.palette.alternate_background
            palette.text: root.ui.palette.foreground
            palette.button: root.ui.palette.alternate_background
            palette.buttonText: root.ui.palette.foreground
            palette.highlight: root.ui.palette.accent_background
            palette.highlightedText: root.ui.palette.accent_foreground
            palette.mid: root.ui.theme.foreground_muted
            palette.dark: root.ui.theme.foreground_muted

            // Read-only, its caret moves by keyboard as in any text, shows
            // while it has the focus, and the view follows it. A read-only
            // text neither shows nor draws a caret of its own.
            TextArea {
                id: logArea
                objectName: "log_text"
                readOnly: true
                selectByKeyboard: true
                cursorVisible: activeFocus
                cursorDelegate: Rectangle {
                    width: 1
                    color: logArea.color
                    visible: logArea.cursorVisible
                }
                font.family: root.ui.font.family
                font.pixelSize: 12
            }
        }

        Item {
            objectName: "close_row"
            Layout.fillWidth: true
            Layout.minimumHeight: 36
            Layout.preferredHeight: 36
            Layout.maximumHeight: 36

            ActionButton {
                objectName: "close_button"
                ui: root.ui
                x: Math.max(parent.width - width, 0)
                width: implicitWidth
                height: parent.height
                text: root.ui.language.translate("Schließen")
                onClicked: root.close()
            }
        }
    }

    // New entries come on top and the oldest go at the bottom; new text
    // puts the caret back at the top. A caret at the top stays there, on the
    // newest entry; one further down goes back to the character it was on,
    // or to the end where its entry has gone, and the view keeps the caret's
    // line where it was: a reader further down keeps their place. A keyboard
    // selection stays on its text the same way, in its direction, so that it
    // can be copied while entries arrive.
    Connections {
        target: root
        function onLog_textChanged() {
            const flickable = logView.contentItem
            const before = logArea.text
            const caret = logArea.cursorPosition
            const anchor = logArea.selectionStart === caret ? logArea.selectionEnd : logArea.selectionStart
            const caret_in_view = logArea.cursorRectangle.y - flickable.contentY
            // Everything up to the end of the lowest line kept moves down
            // as one block.
            const lowest = Math.max(caret, anchor)
            const line_end = before.indexOf("\n", lowest)
            const read = lowest > 0 ? before.substring(0, line_end < 0 ? before.length : line_end) : ""
            const moved_by = root.log_text.indexOf(read)
            logArea.text = root.log_text
            if (moved_by < 0)
                logArea.cursorPosition = logArea.length
            else
                logArea.select(anchor + moved_by, caret + moved_by)
            flickable.contentY = Math.max(0, Math.min(logArea.cursorRectangle.y - caret_in_view,
                                                      flickable.contentHeight - flickable.height))
        }
    }
}
