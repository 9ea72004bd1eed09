"""Held windows as a screen reader reads them through the desktop's
accessibility bus: while the settings window holds the main window, its
buttons are announced unavailable and offer no action, and once the settings
window has closed they are available again; text written over the bus into
the settings window's name field while the diagnostics window holds it
changes nothing, is answered as refused and leaves the clipboard alone. A
private D-Bus session with its own accessibility bus, on the test's own
display."""
import subprocess

import pytest

from accessibility_bus import (Reader, available, hold_settings_window, listen, session_bus,  # noqa: F401 (a fixture)
                             unavailable)
from settings_window import open_settings, save, settings_window, start_center, value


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

# The Text and EditableText calls a client makes on the name field, from
# "Vantorel", with what each answers and the text after it while the field is
# free; offsets from one end of the int range to the other stand for the
# text's nearest end. A held field answers the same to reading, refuses every
# change with False and keeps its text.
CALLS = [(("Text.get_text", LOWEST, HIGHEST), "Vantorel", "Vantorel"),
         (("Text.get_text", LOWEST, 5), "Vanto", "Vantorel"),
         # The field tells no character's place: an empty rectangle, however long the range.
         (("Text.get_range_extents", LOWEST, HIGHEST, 0), [0, 0, 0, 0], "Vantorel"),
         (("EditableText.cut_text", LOWEST, 2), True, "ntorel"),
         (("EditableText.set_text_contents", "Wohnzimmer"), True, "Wohnzimmer"),
         (("EditableText.insert_text", 10, " 2", 2), True, "Wohnzimmer 2"),
         (("EditableText.insert_text", HIGHEST, "!", 1), True, "Wohnzimmer 2!"),
         (("EditableText.insert_text", LOWEST, "Das ", 4), True, "Das Wohnzimmer 2!"),
         (("EditableText.delete_text", 0, 4), True, "Wohnzimmer 2!"),
         (("EditableText.delete_text", LOWEST, 4), True, "zimmer 2!"),
         (("EditableText.delete_text", 8, HIGHEST), True, "zimmer 2"),
         (("Text.set_caret_offset", HIGHEST), True, "zimmer 2")]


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
        if held:
            diagnostics = hold_settings_window(center, process, reader)
        answers = [reader.call("Gerätename", *call) for call, _, _ in CALLS]
        copied = clipboard.text()
        if held:
            center.x11.close_window(diagnostics)
            center.wait_for(lambda: diagnostics not in center.windows(process), "the diagnostics window to close")
            reader.wait_for(lambda buttons: all(available(b) for b in buttons), "the settings window is free again",
                            read=lambda: reader.buttons_of("Speichern"))
            assert reader.text("Gerätename") == "Vantorel"
    finally:
        reader.close()
        clipboard.close()
    if held:
        assert answers == [(False if isinstance(answer, bool) else answer, "Vantorel") for _, answer, _ in CALLS]
        assert copied == "Zwischenablage"
        # Told of the name field, and of nothing that a screen reader cannot
        # reach, such as a combo box's own text field.
        assert ["enabled", "Gerätename", False] in reader.announced, reader.announced
        assert reader.strays == []
    else:
        assert answers == [(answer, text) for _, answer, text in CALLS]
        assert copied == "Va"
    save(center, process, settings)
    assert value(center, "receiver", "name") == answers[-1][1]
    assert center.close(process) == 0
