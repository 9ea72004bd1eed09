import QtQuick
import QtQuick.Layouts
import Vantorel.Ui

// The main window: hint and update banners at the top, the content area
// (main page, or black under the mirrored picture), and a notice line at the
// bottom. The application writes the inputs and reads the video area, over
// which it lays the receiver's video host window.
Window {
    id: root

    required property UiGlobals ui

    property bool update_install_enabled: false
    property bool update_dismiss_enabled: true
    property string connect_hint_text
    property string hint_action_text
    property string hint_text
    property bool hint_visible: false
    property string notice_text
    property string device_name
    property int firewall_state: 0
    property string firewall_text
    property string network_report
    property int network_state: 0
    property string network_text
    property int onboarding_step: 0
    property bool onboarding_visible: false
    property string pin_text
    property color status_color: "#A0A0A0"
    property string status_text
    property bool connected: false
    property string update_text
    property bool update_banner_visible: false

    // Where the mirrored picture goes, in logical pixels of the window.
    readonly property real video_x: content.x + column.x
    readonly property real video_y: content.y + column.y
    readonly property real video_width: content.width
    readonly property real video_height: content.height

    signal dismiss_hint()
    signal run_hint_action()
    signal install_update()
    signal dismiss_update()
    signal exit_fullscreen()
    signal setup_firewall()
    signal finish_onboarding()
    signal make_network_private()
    signal recheck_network()
    signal open_settings()
    signal restart_receiver()
    signal open_diagnostics()
    signal toggle_fullscreen()

    title: "Vantorel"
    color: root.ui.theme.background
    minimumWidth: 720
    minimumHeight: 480
    width: 1008
    height: 672

    // A focused button that goes away (a wizard step or the wizard itself)
    // takes the focus with it; the shortcuts must keep working without a
    // click. A window that goes inactive keeps its focus item for later.
    onActiveFocusItemChanged: {
        if (root.active && (!root.activeFocusItem || root.activeFocusItem === root.contentItem))
            keyArea.forceActiveFocus()
    }

    Item {
        id: keyArea
        objectName: "key_area"
        anchors.fill: parent
        focus: true

        // F11 and Escape with any modifiers, "," only with Control.
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_F11)
                root.toggle_fullscreen()
            else if (event.key === Qt.Key_Escape)
                root.exit_fullscreen()
            else if ((event.modifiers & Qt.ControlModifier) && event.key === Qt.Key_Comma)
                root.open_settings()
            else {
                event.accepted = false
                return
            }
            event.accepted = true
        }

        ColumnLayout {
            id: column
            anchors.fill: parent
            spacing: 0

            ConditionalPart {
                objectName: "hint_banner"
                condition: root.hint_visible
                Layout.fillWidth: true
                Layout.preferredHeight: item ? item.implicitHeight : 0
                sourceComponent: HintBanner {
                    ui: root.ui
                    text: root.hint_text
                    action_text: root.hint_action_text
                    onOpen_diagnostics: root.open_diagnostics()
                    onRun_hint_action: root.run_hint_action()
                    onDismiss_hint: root.dismiss_hint()
                }
            }

            ConditionalPart {
                objectName: "update_banner"
                condition: root.update_banner_visible
                Layout.fillWidth: true
                Layout.preferredHeight: item ? item.implicitHeight : 0
                sourceComponent: UpdateBanner {
                    ui: root.ui
                    text: root.update_text
                    install_enabled: root.update_install_enabled
                    dismiss_enabled: root.update_dismiss_enabled
                    onInstall_update: root.install_update()
                    onDismiss_update: root.dismiss_update()
                }
            }

            Rectangle {
                id: content
                objectName: "content_area"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 0
                Layout.preferredHeight: 0
                color: root.connected ? "#000000" : root.ui.theme.background

                ConditionalPart {
                    objectName: "wizard_host"
                    condition: !root.connected && root.onboarding_visible
                    anchors.fill: parent
                    sourceComponent: Item {
                        id: host

                        OnboardingWizard {
                            id: wizard
                            objectName: "onboarding_wizard"
                            ui: root.ui
                            x: 24
                            y: 24 + Math.max(0, host.height - 48 - 440) / 2
                            width: host.width - 48
                            height: 440
                            device_name: root.device_name
                            network_state: root.network_state
                            network_text: root.network_text
                            network_report: root.network_report
                            firewall_state: root.firewall_state
                            firewall_text: root.firewall_text
                            // The step lives in the window: the navigation
                            // writes it there, and the window's value,
                            // also a later one from the application, comes
                            // back through the Binding, which an assignment
                            // to the wizard's step does not remove.
                            onStepChanged: root.onboarding_step = wizard.step
                            onFinished: root.finish_onboarding()
                            onSetup_firewall: root.setup_firewall()
                            onMake_network_private: root.make_network_private()
                            onRecheck_network: root.recheck_network()
                        }

                        Binding {
                            target: wizard
                            property: "step"
                            value: root.onboarding_step
                        }
                    }
                }

                ConditionalPart {
                    objectName: "main_page"
                    condition: !root.connected && !root.onboarding_visible
                    anchors.fill: parent
                    sourceComponent: MainPage {
                        ui: root.ui
                        connect_hint_text: root.connect_hint_text
                        status_text: root.status_text
                        status_color: root.status_color
                        pin_text: root.pin_text
                        onOpen_settings: root.open_settings()
                    }
                }
            }

            ConditionalPart {
                objectName: "notice_toast"
                condition: root.notice_text !== ""
                Layout.fillWidth: true
                Layout.minimumHeight: 32
                Layout.maximumHeight: 32
                Layout.preferredHeight: 32
                sourceComponent: NoticeToast {
                    ui: root.ui
                    text: root.notice_text
                }
            }
        }
    }
}
