"""Calls over the desktop's accessibility bus that no screen reader makes but
any process on the session bus can: arguments missing or of other types, a
property call that names a method, GetAll, a text range over the whole int
range. Each is answered, with an error where the call does not fit, the
settings window's name field keeps its text and the program lives, whether
the settings window is free or held by the diagnostics window. Texts that
take no change (the diagnostics window's log, Qt's labels) refuse every
change and keep their text, whatever length is sent, and a range read that
ends before it starts reads nothing, as GTK's texts answer, where the log
read it backwards, up to its end when it started past it; the application
object answers its locale and the registry's Set of its id. A private D-Bus session
with its own accessibility bus, on the test's own display."""
import os

import pytest

from accessibility_bus import hold_settings_window, session_bus, settings_on_the_bus  # noqa: F401 (a fixture)

ACCESSIBLE = "org.a11y.atspi.Accessible"
ACTION = "org.a11y.atspi.Action"
COMPONENT = "org.a11y.atspi.Component"
EDITABLE = "org.a11y.atspi.EditableText"
TEXT = "org.a11y.atspi.Text"
VALUE = "org.a11y.atspi.Value"
PROPERTIES = "org.freedesktop.DBus.Properties"
INVALID = {"refused": "org.freedesktop.DBus.Error.InvalidArgs"}
NO_PROPERTY = {"refused": "org.freedesktop.DBus.Error.UnknownProperty"}
NO_METHOD = {"refused": "org.freedesktop.DBus.Error.UnknownMethod"}
FIELD = ("field", "Gerätename")
LABEL = ("label", "Gerätename")
SAVE = ("button", "Speichern")
LANGUAGE = ("combo", "Sprache")
SCROLL_BAR = ("scroll bar", "*")

# Calls that do not fit their method, each on an element that has the
# interface, and their answers.
MISFITS = [
    # Arguments missing.
    (FIELD, TEXT, "GetText", "", [], INVALID),
    (LABEL, TEXT, "GetCharacterAtOffset", "", [], INVALID),
    (SAVE, ACTION, "DoAction", "", [], INVALID),
    (SAVE, COMPONENT, "GetExtents", "", [], INVALID),
    (FIELD, PROPERTIES, "Get", "s", [ACCESSIBLE], INVALID),
    # Arguments of other types.
    (LANGUAGE, EDITABLE, "InsertText", "is", [0, "x"], INVALID),
    (LABEL, TEXT, "GetText", "ss", ["0", "5"], INVALID),
    (FIELD, EDITABLE, "SetTextContents", "i", [5], INVALID),
    (SCROLL_BAR, PROPERTIES, "Set", "ssv", [VALUE, "CurrentValue", {"variant": ["s", "x"]}], INVALID),
    # Properties that are methods, with the property call's arguments.
    (LABEL, PROPERTIES, "Get", "ss", [TEXT, "RangeExtents"], NO_PROPERTY),
    (FIELD, PROPERTIES, "Set", "ssv", [EDITABLE, "TextContents", {"variant": ["s", "x"]}], NO_PROPERTY),
    # Methods that Qt's bridge reads as the property's Set (the value is set
    # through the property), or never answers.
    (SCROLL_BAR, VALUE, "SetCurrentValue", "d", [0.5], NO_METHOD),
    (LABEL, TEXT, "GetBoundedRanges", "iiiiuuu", [0, 0, 10, 10, 0, 0, 0], NO_METHOD),
]

# GetAll on these answers each property as Get answers it.
ALL = [(FIELD, ACCESSIBLE, ["Name", "Description", "Parent", "ChildCount"]),
       (FIELD, TEXT, ["CharacterCount", "CaretOffset"]),
       (SAVE, ACTION, ["NActions"]),
       (SCROLL_BAR, VALUE, ["MinimumValue", "MaximumValue", "MinimumIncrement", "CurrentValue"])]


def close_windows(center, process, windows):
    """Closes the windows, the last opened first, then the program; its exit status."""
    for window in reversed(windows):
        center.x11.close_window(window)
        center.wait_for(lambda: window not in center.windows(process), "the window to close")
    return center.close(process)


@pytest.mark.parametrize("held", [True, False], ids=["held", "free"])
def test_calls_that_do_not_fit_are_refused_and_the_program_lives(center, session_bus, held):
    process, window, reader = settings_on_the_bus(center, session_bus)
    windows = [window]
    try:
        if held:
            windows.append(hold_settings_window(center, process, reader))
        answers = [reader.raw(*element, *call) for element, *call, _ in MISFITS]
        everything = [reader.raw(*element, PROPERTIES, "GetAll", "s", [interface]) for element, interface, _ in ALL]
        each = [{"answer": [{name: reader.raw(*element, PROPERTIES, "Get", "ss", [interface, name])["answer"][0]
                             for name in names}]} for element, interface, names in ALL]
        # Qt's own labels: the whole int range stands for the text, and comes back at once.
        extents = reader.raw(*LABEL, TEXT, "GetRangeExtents", "iiu", [0, 2**31 - 1, 0], timeout=1000)
        text = reader.text("Gerätename")
    finally:
        reader.close()
    assert answers == [answer for *_, answer in MISFITS]
    assert everything == each
    assert len(extents.get("answer", [])) == 4, extents
    assert text == "Vantorel"
    assert process.poll() is None
    assert close_windows(center, process, windows) == 0


LOG = ("field", "")
FIRST_LABEL = ("label", "Kontrollzentrum → Bildschirmsynchronisierung → Vantorel")
ROOT = ("root", "*")
APPLICATION = "org.a11y.atspi.Application"
# Every change of a text over the bus.
CHANGES = [(EDITABLE, "SetTextContents", "s", ["ED over the bus"]),
           (EDITABLE, "InsertText", "isi", [0, "ED over the bus", 15]),
           (EDITABLE, "DeleteText", "ii", [0, 5]),
           (EDITABLE, "CutText", "ii", [0, 5]),
           (EDITABLE, "PasteText", "i", [0])]
# Ranges that end before they start, past the log's end (its emoji makes its
# offsets count characters) and within it.
REVERSED = [[2**31 - 1, 1], [5, 2]]


def test_texts_without_editable_text_take_no_change_and_the_application_answers(center, session_bus):
    os.makedirs(os.path.dirname(center.log_path))
    with open(center.log_path, "w", encoding="utf-8") as f:
        f.write("2026-03-01 10:00:00.000  INFO [Vantorel] Wohnzimmer \U0001F600 verbunden\n")
    process, window, reader = settings_on_the_bus(center, session_bus)
    windows = [window]
    try:
        windows.append(hold_settings_window(center, process, reader))
        log = reader.raw(*LOG, TEXT, "GetText", "ii", [0, -1])["answer"][0]
        reversed_reads = [reader.raw(*LOG, TEXT, "GetText", "ii", read) for read in REVERSED]
        changes = [reader.raw(*LOG, *change, timeout=2000) for change in CHANGES]
        log_after = reader.raw(*LOG, TEXT, "GetText", "ii", [0, -1])["answer"][0]
        label = reader.raw(*FIRST_LABEL, EDITABLE, "InsertText", "isi", [5, "Vantorel", 2**31 - 2], timeout=2000)
        locale = reader.raw(*ROOT, PROPERTIES, "Get", "ss", [APPLICATION, "Locale"])
        asked_locale = reader.raw(*ROOT, APPLICATION, "GetLocale", "u", [0])
        set_id = reader.raw(*ROOT, PROPERTIES, "Set", "ssv", [APPLICATION, "Id", {"variant": ["i", 4711]}],
                            timeout=2000)
        new_id = reader.raw(*ROOT, PROPERTIES, "Get", "ss", [APPLICATION, "Id"])
    finally:
        reader.close()
    assert changes == [{"answer": [False]}] * len(CHANGES)
    assert "\U0001F600" in log and reversed_reads == [{"answer": [""]}] * len(REVERSED), reversed_reads
    # Entries that came meanwhile go on top.
    assert "ED over the bus" not in log_after and log_after.endswith(log), (log, log_after)
    assert label == {"answer": [False]}
    assert locale == asked_locale and isinstance(locale["answer"][0], str), (locale, asked_locale)
    assert set_id == {"answer": []}
    assert new_id == {"answer": [4711]}
    assert process.poll() is None
    assert close_windows(center, process, windows) == 0
