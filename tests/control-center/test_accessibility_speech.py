"""What a real screen reader, Orca at its default settings, says while a user
edits the settings window's name field by keyboard, as for a text field of
GTK's: BackSpace says the character it removed and Delete the one that
takes its place, where both said only the key's name (a typed change sent no
text change), and the accessibility bus hears each removal once, in
characters, an emoji too, and so each typed character, undo, cut and paste.
A private D-Bus session with its own accessibility bus, on the test's own
display."""
from accessibility_bus import orca, session_bus, settings_on_the_bus  # noqa: F401 (fixtures)
from settings_window import focus, xdotool

TEXT = "org.a11y.atspi.Text"
PROPERTIES = "org.freedesktop.DBus.Properties"
EMOJI = "\U0001F603"
NAME = "Küche Büro" + EMOJI
FIELD = ("field", "Gerätename")
# Keys at the name's end, and what Orca says last on each.
WALK = [("BackSpace", ["character", EMOJI]), ("BackSpace", ["character", "o"]), ("Home", ["character", "K"]),
        ("Delete", ["character", "ü"])]
# Then, in "üche Bür": a typed character, undone, all cut and pasted back, and the text changes each makes.
EDITS = [(["x"], [["insert", 0, 1]]), (["ctrl+z"], [["delete", 0, 1]]), (["ctrl+a", "ctrl+x"], [["delete", 0, 8]]),
         (["ctrl+v"], [["insert", 0, 8]])]


def test_backspace_and_delete_say_what_they_removed_and_each_edit_is_heard_once(center, session_bus, orca):
    process, _, reader = settings_on_the_bus(center, session_bus, NAME)

    def caret():
        return reader.raw(*FIELD, PROPERTIES, "Get", "ss", [TEXT, "CaretOffset"])["answer"][0]

    said = []
    changes = []
    try:
        focus(center, "name")
        xdotool(center, "key", "End")
        center.wait_for(lambda: caret() == len(NAME), "the caret at the name's end")
        orca.wait_for(lambda said: any(NAME in part[1] for part in said), "Orca to read the name")
        reader.changes(FIELD[1])
        for key, last in WALK:
            xdotool(center, "key", key)
            said.append(orca.wait_for(lambda said: said[-1:] == [last], f"Orca to say {last} on {key}"))
        center.wait_for(lambda: changes.extend(reader.changes(FIELD[1])) or len(changes) >= 3, "three removals")
        edits = []
        for keys, _ in EDITS:
            heard = []
            xdotool(center, "key", "--delay", "50", *keys)
            center.wait_for(lambda: heard.extend(reader.changes(FIELD[1])) or heard, f"a text change on {keys}")
            edits.append(heard)
        changes += reader.changes(FIELD[1])
    finally:
        reader.close()
    assert [[part for part in on_key if part[0] == "character"] for on_key in said] \
        == [[["character", EMOJI]], [["character", "o"]], [["character", "K"]], [["character", "ü"]]], said
    assert changes == [["delete", 10, 1], ["delete", 9, 1], ["delete", 0, 1]]
    assert edits == [changed for _, changed in EDITS]
    assert process.poll() is None
