"""Composed text does not reach a window held by a modal window. The compose
input method takes a dead key and a letter, or a compose sequence, before
the window sees a key and sends the text straight to the focused field.
While the diagnostics window holds the settings window, both leave the
device-name field unchanged; released, the same keys compose into it."""
import time

from accessibility_bus import Reader, listen, session_bus  # noqa: F401 (a fixture)
from settings_window import focus, open_settings, save, settings_window, start_center, value, xdotool

DIAGNOSTICS = "Diagnose & Hilfe · Vantorel"
# ´ then a, and Compose ' o, as on a German keyboard.
COMPOSED = ["dead_acute", "a", "Multi_key", "apostrophe", "o"]


def compose_into(cc, window):
    xdotool(cc, "windowfocus", "--sync", str(window))
    xdotool(cc, "key", "--delay", "100", *COMPOSED)


def test_composed_text_reaches_the_name_field_only_once_the_settings_window_is_released(center, session_bus):
    center.x11.map_keys([("dead_acute", "dead_acute"), ("Multi_key", "Multi_key")])
    listen(center, session_bus)
    # The input method a desktop user has, with the compose table of the locale.
    center.env.update(QT_IM_MODULE="compose", LC_ALL="C.UTF-8")
    center.write_settings("[receiver]\nname=Vantorel\n")
    process = start_center(center)
    settings = open_settings(center, process)
    focus(center, "name")
    xdotool(center, "key", "End")
    reader = Reader(center.env)
    try:
        # Pressed through assistive technology, the button leaves the focus in the field.
        assert reader.press("Öffnen")
        diagnostics = center.wait_for(lambda: settings_window(center, process, DIAGNOSTICS), "the diagnostics window")
        compose_into(center, settings)
        time.sleep(1)
        center.x11.close_window(diagnostics)
        center.wait_for(lambda: diagnostics not in center.windows(process), "the diagnostics window to close")
    finally:
        reader.close()
    compose_into(center, settings)
    save(center, process, settings)
    assert value(center, "receiver", "name") == "Vantoreláó"
    assert center.close(process) == 0
