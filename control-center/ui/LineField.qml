import QtQuick
import QtQuick.Controls.Basic

// A one-line text field of the settings. Ctrl+Home and Ctrl+End go to the
// text's start and end (with Shift, select to there), as in the desktop's
// other fields; Qt's one-line field leaves them unhandled.
TextField {
    id: field

    Keys.onPressed: (event) => {
        const start = event.matches(StandardKey.MoveToStartOfDocument)
                      || event.matches(StandardKey.SelectStartOfDocument)
        const end = event.matches(StandardKey.MoveToEndOfDocument)
                    || event.matches(StandardKey.SelectEndOfDocument)
        if (!start && !end)
            return
        const to = start ? 0 : field.length
        if (event.modifiers & Qt.ShiftModifier)
            field.moveCursorSelection(to, TextInput.SelectCharacters)
        else
            field.cursorPosition = to
        event.accepted = true
    }
}
