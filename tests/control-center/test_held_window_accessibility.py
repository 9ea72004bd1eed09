"""The main window as a screen reader reads it through the desktop's
accessibility bus: while the settings window holds it, its buttons are
announced unavailable and offer no action, and once the settings window has
closed they are available again. A private D-Bus session with its own
accessibility bus, on the test's own display."""
from accessibility_bus import Reader, available, listen, session_bus, unavailable  # noqa: F401 (a fixture)
from settings_window import open_settings, settings_window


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
