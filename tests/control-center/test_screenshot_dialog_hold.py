"""While the screenshot's save dialog is open it holds the main window and
the tool bar as a modal window does: a screen reader finds their buttons
unavailable, and their actions change nothing (no MUTE, no full screen, no
second dialog). Accepting the dialog sends one SNAPSHOT and writes the PNG;
then the buttons act again."""
import time

from accessibility_bus import Reader, available, listen, session_bus, unavailable  # noqa: F401 (a fixture)
from screenshot_driver import WIDTH, HEIGHT, ScreenshotSession, picture_ppm, png_pixels

TOOL_BAR = ("Vollbild (F11)", "Screenshot speichern", "Ton ausschalten")


def test_the_save_dialog_holds_the_main_window_and_the_tool_bar(center, tmp_path, session_bus, window_states):
    listen(center, session_bus)
    session = ScreenshotSession(center, tmp_path)
    reader = Reader(center.env)

    def tool_bar():
        return reader.buttons_of("Ton ausschalten")

    def mute_commands():
        return [c for c in center.commands(session.receiver) if c.startswith("MUTE")]

    try:
        shown = reader.wait_for(lambda buttons: all(available(b) for b in buttons), "the tool bar acts", tool_bar)
        assert set(TOOL_BAR) <= {b["name"] for b in shown}
        mutes = mute_commands()
        session.press_button()
        dialog, = session.wait_for_dialogs(1)
        # During a session the main window shows the picture and no button of its own.
        reader.wait_for(lambda buttons: all(unavailable(b) for b in buttons), "the tool bar is held", tool_bar)
        for name in TOOL_BAR:
            assert not reader.press(name), name
        time.sleep(1)
        assert session.dialogs() == [dialog]
        assert mute_commands() == mutes
        assert window_states.requests == []

        session.save_as("foto")
        target = session.pictures / "foto.png"
        center.wait_for_log(f"Screenshot gespeichert: {target}")
        assert png_pixels(target) == (WIDTH, HEIGHT, picture_ppm()[1])
        assert len(session.snapshot_commands()) == 1

        # Released with the dialog.
        reader.wait_for(lambda buttons: all(available(b) for b in buttons), "the tool bar acts again", tool_bar)
        assert reader.press("Ton ausschalten")
        center.wait_for(lambda: mute_commands() == mutes + ["MUTE 1"], "MUTE 1")
    finally:
        reader.close()
    assert center.close(session.process) == 0
