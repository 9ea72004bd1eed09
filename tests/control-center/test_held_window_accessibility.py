"""Held windows as a screen reader reads them through the desktop's
accessibility bus: while the settings window holds the main window, its
buttons are announced unavailable and offer no action, and once the settings
window has closed they are available again; text written over the bus into
the settings window's name field while the diagnostics window holds it
changes nothing, is answered as refused and leaves the clipboard alone, and
the text in which a combo box shows its choice takes no change at all. A
private D-Bus session with its own accessibility bus, on the test's own
display."""
import subprocess

import pytest

from accessibility_bus import (Reader, available, hold_settings_window, listen, session_bus,  # noqa: F401 (a fixture)
                             unavailable)
from settings_window import choose, open_settings, save, settings_window, start_center, value


def test_a_screen_reader_finds_the_main_window_held_while_the_settings_window_is_open(center, session_bus):
    listen(center, session_bus)
    process = center.start()
    center.main_window(process)
    reader = Reader(center.env)
    try:
        before = reader.wait_for(lambda buttons: all(available(b) for b in buttons), "the main window's buttons act")
        names = sorted(b["name"] for b in before)

        open_settings(center, process)
        held = reader.wait_for(lambda buttons: all(unavailable(b) for b in buttons),
                               "the main window's buttons are unavailable")
        assert sorted(b["name"] for b in held) == names
        # Told, not only found on asking: a screen reader keeps the states it was told.
        assert all(["enabled", name, False] in reader.announced for name in names), reader.announced

        reader.announced.clear()
        center.x11.close_window(settings_window(center, process, "Einstellungen"))
        center.wait_for(lambda: settings_window(center, process, "Einstellungen") is None, "the settings window to close")
        reader.wait_for(lambda buttons: all(available(b) for b in buttons), "the main window's buttons act again")
        assert all(["enabled", name, True] in reader.announced for name in names), reader.announced
    finally:
        reader.close()
    assert center.close(process) == 0


LOWEST, HIGHEST = -2**31, 2**31 - 1
NAME, QUALITY = "Gerätename", "Qualität"
# The texts before the calls: the name field's, and the one in which the
# quality combo box shows its choice once the test has chosen 4K.
BEFORE = {NAME: "Vantorel", QUALITY: "4K · 60 FPS (experimentell)"}

# The Text and EditableText calls a client makes on a text, with what each
# answers and the text after it while the window is free. On the name field
# offsets from one end of the int range to the other stand for the text's
# nearest end, and an insert never removes; the combo box's text shows its
# choice and takes no change. A held window answers the same to reading,
# refuses every change with False and keeps its texts.
CALLS = [(QUALITY, ("EditableText.set_text_contents", "GEÄNDERT"), False, BEFORE[QUALITY]),
         (QUALITY, ("EditableText.insert_text", 0, "GEÄNDERT", 8), False, BEFORE[QUALITY]),
         (QUALITY, ("EditableText.insert_text", -1, "GEÄNDERT", 8), False, BEFORE[QUALITY]),
         (QUALITY, ("EditableText.delete_text", 0, -1), False, BEFORE[QUALITY]),
         (QUALITY, ("EditableText.cut_text", 0, 2), False, BEFORE[QUALITY]),
         (QUALITY, ("EditableText.paste_text", 0), False, BEFORE[QUALITY]),
         (NAME, ("Text.get_text", LOWEST, HIGHEST), "Vantorel", "Vantorel"),
         (NAME, ("Text.get_text", LOWEST, 5), "Vanto", "Vantorel"),
         # The field tells no character's place: an empty rectangle, however long the range.
         (NAME, ("Text.get_range_extents", LOWEST, HIGHEST, 0), [0, 0, 0, 0], "Vantorel"),
         (NAME, ("EditableText.cut_text", LOWEST, 2), True, "ntorel"),
         (NAME, ("EditableText.set_text_contents", "Wohnzimmer"), True, "Wohnzimmer"),
         (NAME, ("EditableText.insert_text", -1, "Das ", 4), True, "Das Wohnzimmer"),
         (NAME, ("EditableText.delete_text", 0, 4), True, "Wohnzimmer"),
         (NAME, ("EditableText.insert_text", 10, " 2", 2), True, "Wohnzimmer 2"),
         (NAME, ("EditableText.insert_text", HIGHEST, "!", 1), True, "Wohnzimmer 2!"),
         (NAME, ("EditableText.insert_text", LOWEST, "Das ", 4), True, "Das Wohnzimmer 2!"),
         (NAME, ("EditableText.delete_text", 0, 4), True, "Wohnzimmer 2!"),
         # What the cut above took, "Va".
         (NAME, ("EditableText.paste_text", -1), True, "VaWohnzimmer 2!"),
         (NAME, ("EditableText.delete_text", LOWEST, 6), True, "zimmer 2!"),
         (NAME, ("EditableText.delete_text", 8, HIGHEST), True, "zimmer 2"),
         (NAME, ("Text.set_caret_offset", HIGHEST), True, "zimmer 2")]


class Clipboard:
    """The desktop's clipboard, holding a text of another program's (xclip's)."""

    def __init__(self, env, text):
        self.env = env
        self.owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet"], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        self.owner.stdin.write(text)
        self.owner.stdin.close()

    def text(self):
        return subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.env, capture_output=True,
                              text=True, timeout=10).stdout

    def close(self):
        self.owner.kill()
        self.owner.wait()


@pytest.mark.parametrize("held", [True, False], ids=["held", "free"])
def test_text_written_over_the_bus_reaches_the_name_field_only_while_its_window_is_free(center, session_bus, held):
    listen(center, session_bus)
    center.write_settings("[receiver]\nname=Vantorel\n")
    process = start_center(center)
    settings = open_settings(center, process)
    clipboard = Clipboard(center.env, "Zwischenablage")
    center.wait_for(lambda: clipboard.text() == "Zwischenablage", "the clipboard to hold the text")
    reader = Reader(center.env)
    try:
        # The combo box's text shows the new choice; the reader meets the field that shows it.
        choose("quality", "Down")(center)
        center.wait_for(lambda: "error" not in reader.ask("text " + QUALITY), "the quality's text to be announced")
        if held:
            diagnostics = hold_settings_window(center, process, reader)
        answers = [reader.call(target, *call) for target, call, _, _ in CALLS]
        copied = clipboard.text()
        if held:
            center.x11.close_window(diagnostics)
            center.wait_for(lambda: diagnostics not in center.windows(process), "the diagnostics window to close")
            reader.wait_for(lambda buttons: all(available(b) for b in buttons), "the settings window is free again",
                            read=lambda: reader.buttons_of("Speichern"))
            assert all(reader.text(target) == text for target, text in BEFORE.items())
    finally:
        reader.close()
        clipboard.close()
    if held:
        assert answers == [(False if isinstance(answer, bool) else answer, BEFORE[target])
                           for target, _, answer, _ in CALLS]
        assert copied == "Zwischenablage"
        # Told of the name field, and of nothing that a screen reader cannot
        # reach, such as a combo box's own text field.
        assert ["enabled", "Gerätename", False] in reader.announced, reader.announced
        assert reader.strays == []
    else:
        assert answers == [(answer, text) for _, _, answer, text in CALLS]
        assert copied == "Va"
    save(center, process, settings)
    assert value(center, "receiver", "name") == answers[-1][1]
    assert value(center, "receiver", "quality") == "2"
    assert center.close(process) == 0
