"""What a screen reader reads by keyboard, over the desktop's accessibility
bus: on Tab into the settings window's name and PIN fields, the runs of
equal attributes that it joins into what it says (GetAttributeRun,
GetAttributes) hold their offset and together the whole text, where Qt
answered an empty run at every offset and the last character was left out;
a name with an emoji or a combining accent is counted in characters, as
AT-SPI counts them, where Qt counted UTF-16 units and the reader read it
short, read by character one character at a time both ways, with Ctrl+Home
and Ctrl+End to its ends, and each change of its selection is announced;
the diagnostics window's read-only log takes the caret keys, announces each
caret move and selection change, keeps its text and scrolls to keep the
caret in view. A private D-Bus session with its own accessibility bus, on
the test's own display."""
import os
import time

import pytest

from accessibility_bus import hold_settings_window, session_bus, settings_on_the_bus  # noqa: F401 (a fixture)
from settings_window import CHAIN, focus, xdotool

TEXT = "org.a11y.atspi.Text"
ACCESSIBLE = "org.a11y.atspi.Accessible"
COMPONENT = "org.a11y.atspi.Component"
PROPERTIES = "org.freedesktop.DBus.Properties"
LINE_START = 5
STATE_FOCUSED = 12
WINDOW_COORDINATES = 1
NAME = "Vantorel Wohnzimmer"
PIN = "1234"


def text_property(reader, element, name):
    return reader.raw(*element, PROPERTIES, "Get", "ss", [TEXT, name])["answer"][0]


def announced(center, ask, condition):
    """What the reader heard, gathered from `ask` (what came since it was last
    asked) until the condition holds of it: an event reaches the reader some
    time after the state it tells of can be read."""
    heard = []
    center.wait_for(lambda: heard.extend(ask()) or condition(heard), "the announcement")
    return heard


def run(reader, element, member, offset):
    """The attribute run at the offset as (start, end)."""
    args = [offset, False] if member == "GetAttributeRun" else [offset]
    _, start, end = reader.raw(*element, TEXT, member, "ib" if member == "GetAttributeRun" else "i", args)["answer"]
    return start, end


def read_on_focus(reader, element):
    """What a screen reader reads of a text field that it comes into: the
    line at the caret, joined from the attribute runs from the line's start,
    each asked at the end of the one before."""
    caret = text_property(reader, element, "CaretOffset")
    line, start, end = reader.raw(*element, TEXT, "GetTextAtOffset", "iu", [caret, LINE_START])["answer"]
    pieces, offset = [], start
    while offset < end:
        run_start, run_end = run(reader, element, "GetAttributeRun", offset)
        assert run_start <= offset < run_end, (element, offset, run_start, run_end)
        pieces.append(reader.raw(*element, TEXT, "GetText", "ii", [offset, min(run_end, end)])["answer"][0])
        offset = run_end
    return line, "".join(pieces)


def runs_around(reader, element, size):
    """Offsets whose run does not hold them (0, 1, the middle and the last
    character), or, at the end, -1 and past it, is neither the last run nor
    empty at the end."""
    wrong = []
    for member in ("GetAttributeRun", "GetAttributes"):
        for offset in (0, 1, size // 2, size - 1):
            start, end = run(reader, element, member, offset)
            if not 0 <= start <= offset < end <= size:
                wrong.append((member, offset, start, end))
        for offset in (size, size + 3, -1):
            start, end = run(reader, element, member, offset)
            if not (start < end == size or start == end == size):
                wrong.append((member, offset, start, end))
    return wrong


def test_the_name_and_pin_fields_are_read_whole_on_tab(center, session_bus):
    process, _, reader = settings_on_the_bus(center, session_bus, NAME)
    name_field, pin_field = ("field", "Gerätename"), ("field", "PIN")
    try:
        focus(center, "name")
        center.wait_for(lambda: focused(reader, name_field), "the name field to take the focus")
        name_read = read_on_focus(reader, name_field)
        name_runs = runs_around(reader, name_field, len(NAME))
        # On from the name field to the PIN switch, which shows the PIN field after it.
        xdotool(center, "key", "--delay", "50", *["Tab"] * (CHAIN.index("pin_enabled") - CHAIN.index("name")),
                "space", "Tab")
        xdotool(center, "type", "--delay", "50", PIN)
        center.wait_for(lambda: reader.text("PIN") == PIN, "the PIN to be typed")
        xdotool(center, "key", "--delay", "100", "shift+Tab", "Tab")
        center.wait_for(lambda: focused(reader, pin_field), "the PIN field to take the focus")
        pin_read = read_on_focus(reader, pin_field)
        pin_runs = runs_around(reader, pin_field, len(PIN))
    finally:
        reader.close()
    assert name_read == (NAME, NAME)
    assert pin_read == (PIN, PIN)
    assert name_runs == [] and pin_runs == []
    assert process.poll() is None


# Names beyond plain letters: an emoji (two UTF-16 units, one character),
# and an accent that combines with the letter before it (two characters, one
# caret step).
NAMES = ("Küche \U0001F600 Büro", "Cafe\u0301 S\u00fcd")
NAME_FIELD = ("field", "Gerätename")
CHAR = 0


def caret_at(center, reader, keys, offset):
    """Presses the keys in the name field, waits for its caret at the offset;
    the caret moves announced meanwhile."""
    xdotool(center, "key", "--delay", "50", *keys)
    center.wait_for(lambda: text_property(reader, NAME_FIELD, "CaretOffset") == offset, f"the caret at {offset}")
    return reader.carets(NAME_FIELD[1])


def character_at(reader, offset):
    return reader.raw(*NAME_FIELD, TEXT, "GetTextAtOffset", "iu", [offset, CHAR])["answer"][0]


@pytest.mark.parametrize("name", NAMES)
def test_a_name_beyond_plain_letters_is_read_whole_and_by_character(center, session_bus, name):
    steps = len(name) - name.count("\u0301")
    process, _, reader = settings_on_the_bus(center, session_bus, name)
    try:
        focus(center, "name")
        center.wait_for(lambda: focused(reader, NAME_FIELD), "the name field to take the focus")
        read = read_on_focus(reader, NAME_FIELD)
        runs = runs_around(reader, NAME_FIELD, len(name))
        count = text_property(reader, NAME_FIELD, "CharacterCount")
        caret_at(center, reader, ["ctrl+Home"], 0)
        right = caret_at(center, reader, ["Right"] * steps, len(name))
        right_read = [character_at(reader, offset) for offset in [0] + right[:-1]]
        ends = caret_at(center, reader, ["ctrl+Home"], 0) + caret_at(center, reader, ["ctrl+End"], len(name))
        left = caret_at(center, reader, ["Left"] * steps, 0)
        left_read = [character_at(reader, offset) for offset in left]
    finally:
        reader.close()
    assert read == (name, name)
    assert runs == []
    assert count == len(name)
    # Each step announced, each character read once.
    assert len(right) == steps and right == sorted(right) and "".join(right_read) == name, (right, right_read)
    assert ends == [0, len(name)]
    assert len(left) == steps and left[-1] == 0 and "".join(reversed(left_read)) == name, (left, left_read)
    assert process.poll() is None


def test_each_change_of_the_name_fields_selection_is_announced(center, session_bus):
    """Shift+Right after five Right moves, Shift+Left, Shift+Home, Home,
    Shift+End: one selection change each, and none for the caret moves with
    nothing selected, where each sent two; the selection the bus reports is
    in characters, then none; set anew, the run replaced goes and the new
    one comes once each, in characters (an emoji that only the second half
    of its UTF-16 pair tells from the old one)."""
    name = NAMES[0]
    process, _, reader = settings_on_the_bus(center, session_bus, name)

    def selection():
        if reader.raw(*NAME_FIELD, TEXT, "GetNSelections", "", [])["answer"][0] == 0:
            return None
        return reader.raw(*NAME_FIELD, TEXT, "GetSelection", "i", [0])["answer"]

    whole = [0, len(name)]
    renamed = name.replace("\U0001F600", "\U0001F4FA")
    keys = ((["Right"] * 5 + ["shift+Right"], [5, 6]), (["shift+Left"], None), (["shift+Home"], [0, 5]),
            (["Home"], None), (["shift+End"], whole))
    seen = []
    try:
        focus(center, "name")
        center.wait_for(lambda: focused(reader, NAME_FIELD), "the name field to take the focus")
        caret_at(center, reader, ["ctrl+Home"], 0)
        reader.selections(NAME_FIELD[1])
        for key, _ in keys:
            changes = []
            xdotool(center, "key", "--delay", "50", *key)
            center.wait_for(lambda: changes.append(reader.selections(NAME_FIELD[1])) or sum(changes) > 0,
                            f"a selection change on {key}")
            seen.append((key, selection(), sum(changes) + reader.selections(NAME_FIELD[1])))
        # Set anew: the text changes count characters too.
        reader.changes(NAME_FIELD[1])
        reader.call(NAME_FIELD[1], "EditableText.set_text_contents", renamed)
        changed = []
        center.wait_for(lambda: changed.extend(reader.changes(NAME_FIELD[1])) or len(changed) >= 2,
                        "the text changes announced")
        changed += reader.changes(NAME_FIELD[1])
    finally:
        reader.close()
    assert seen == [(key, selected, 1) for key, selected in keys]
    assert changed == [["delete", 6, 1], ["insert", 6, 1]], changed
    assert process.poll() is None


def focused(reader, element):
    states = reader.raw(*element, ACCESSIBLE, "GetState", "", [])["answer"][0]
    return bool(states[0] & (1 << STATE_FOCUSED))


LOG = ("field", "")
# The log's text ends its entries with paragraph separators.
PARAGRAPH = "\u2029"


def tab_to(center, reader, element, most=8):
    """Tabs until the element has the focus, a few presses at most; whether it got it."""
    for _ in range(most):
        xdotool(center, "key", "Tab")
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            if focused(reader, element):
                return True
            time.sleep(0.1)
    return False


def test_the_log_is_read_by_keyboard_and_followed_by_its_view(center, session_bus):
    """A log of 300 entries, longer than its view: Tab reaches it, Down moves
    its caret a line down, Ctrl+End to the end, and the view scrolls there,
    Shift+Up selects; each move and the selection are announced, and keys
    that would edit change nothing."""
    os.makedirs(os.path.dirname(center.log_path))
    with open(center.log_path, "w", encoding="utf-8") as f:
        f.writelines(f"2026-03-01 10:00:{i % 60:02}.000  INFO [Vantorel] Eintrag {i}\n" for i in range(300))
    process, _, reader = settings_on_the_bus(center, session_bus)

    def caret():
        return text_property(reader, LOG, "CaretOffset")

    def extents():
        return reader.raw(*LOG, COMPONENT, "GetExtents", "u", [WINDOW_COORDINATES])["answer"][0]

    try:
        window = hold_settings_window(center, process, reader)
        xdotool(center, "windowfocus", "--sync", str(window))
        before = reader.raw(*LOG, TEXT, "GetText", "ii", [0, -1])["answer"][0]
        reached = tab_to(center, reader, LOG)
        reader.carets("")
        at_top = extents()
        xdotool(center, "key", "Down")
        center.wait_for(lambda: caret() > 0, "the caret to move a line down")
        down = caret(), announced(center, lambda: reader.carets(""), lambda moves: moves[-1:] == [caret()])
        first_line = before[:before.index(PARAGRAPH)]
        xdotool(center, "key", "ctrl+End")
        center.wait_for(lambda: caret() == text_property(reader, LOG, "CharacterCount"), "the caret at the end")
        end = (caret(), announced(center, lambda: reader.carets(""), lambda moves: moves[-1:] == [caret()]),
               text_property(reader, LOG, "CharacterCount"))
        at_end = extents()
        reader.selections("")
        xdotool(center, "key", "shift+Up")
        center.wait_for(lambda: reader.raw(*LOG, TEXT, "GetNSelections", "", [])["answer"][0] == 1, "a selection")
        selected = (reader.raw(*LOG, TEXT, "GetSelection", "i", [0])["answer"],
                    sum(announced(center, lambda: [reader.selections("")], lambda counts: sum(counts) >= 1)))
        xdotool(center, "key", "--delay", "50", "x", "BackSpace", "ctrl+Home", "Delete", "Return")
        after = reader.raw(*LOG, TEXT, "GetText", "ii", [0, -1])["answer"][0]
        # Qt's own element: the run of the log's uniform text is all of it.
        log_run = run(reader, LOG, "GetAttributeRun", len(after) // 2)
        height = center.geometry(window)["height"]
    finally:
        reader.close()
    assert reached
    # A line down: past the first entry's start, no further than the second line's start.
    assert 0 < down[0] <= len(first_line) + 1 and down[1][-1:] == [down[0]], down
    assert end[0] == end[2] and end[1][-1:] == [end[0]], end
    # Shift+Up selects up to the last line's start, and says so.
    assert selected[0][1] == end[0] and 0 < selected[0][0] < end[0] and selected[1] >= 1, selected
    # The view has scrolled: the text's end, where the caret is, lies within it.
    assert at_end[1] < at_top[1] and at_top[1] < at_end[1] + at_end[3] <= height, (at_top, at_end, height)
    # Entries that came meanwhile go on top.
    assert after.endswith(before), (before[:200], after[:200])
    assert log_run == (0, len(after))
    assert process.poll() is None
