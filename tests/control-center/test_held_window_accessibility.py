"""Held windows as a screen reader reads them through the desktop's
accessibility bus: while the settings window holds the main window, its
buttons are announced unavailable and offer no action, and once the settings
window has closed they are available again; text written over the bus into
the settings window's name field while the diagnostics window holds it
changes nothing. A private D-Bus session with its own accessibility bus, on
the test's own display."""
import pytest

from accessibility_bus import Reader, available, listen, session_bus, unavailable  # noqa: F401 (a fixture)
from settings_window import open_settings, save, settings_window, start_center, value

DIAGNOSTICS = "Diagnose & Hilfe · Vantorel"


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


# The EditableText calls a client makes on the name field, with the text after
# each while the field is free.
EDITS = [(("set_text_contents", "Wohnzimmer"), "Wohnzimmer"),
         (("insert_text", 10, " 2", 2), "Wohnzimmer 2"),
         (("delete_text", 0, 4), "zimmer 2")]


@pytest.mark.parametrize("held", [True, False], ids=["held", "free"])
def test_text_written_over_the_bus_reaches_the_name_field_only_while_its_window_is_free(center, session_bus, held):
    listen(center, session_bus)
    center.write_settings("[receiver]\nname=Vantorel\n")
    process = start_center(center)
    settings = open_settings(center, process)
    reader = Reader(center.env)
    try:
        if held:
            assert reader.press("Öffnen")
            diagnostics = center.wait_for(lambda: settings_window(center, process, DIAGNOSTICS), "the diagnostics window")
            reader.wait_for(lambda buttons: all(unavailable(b) for b in buttons), "the settings window is held",
                            read=lambda: reader.buttons_of("Speichern"))
        texts = [reader.edit("Gerätename", *call) for call, _ in EDITS]
        if held:
            center.x11.close_window(diagnostics)
            center.wait_for(lambda: diagnostics not in center.windows(process), "the diagnostics window to close")
            assert reader.text("Gerätename") == "Vantorel"
    finally:
        reader.close()
    assert texts == (["Vantorel"] * len(EDITS) if held else [text for _, text in EDITS])
    save(center, process, settings)
    assert value(center, "receiver", "name") == texts[-1]
    assert center.close(process) == 0
