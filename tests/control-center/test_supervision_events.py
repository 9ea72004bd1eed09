"""What the control center makes of the receiver's lines and of its end:
READY, FRAME, IDLE, PIN, fatal lines, unexpected exits and the classic
fallback, seen in the log, in settings.ini and in the fake receiver's record."""
import time

import pytest

FATAL = "FEHLER: Der Empfänger meldet einen schweren Fehler. Details und Hilfen stehen in der Diagnose."
UNEXPECTED = "FEHLER: Der Empfänger wurde unerwartet beendet. Bitte Diagnose prüfen oder neu starten."
SWITCH = ". Wechsel auf den klassischen Empfänger (in den Einstellungen abschaltbar)."


def run(center, *scenarios, stored=""):
    center.write_settings(stored)
    center.scenario(*scenarios)
    return center.start()


def entries_starting(center, text):
    return [e for e in center.log_entries() if e.startswith(text)]


@pytest.mark.parametrize("scenario, muted, command, logged", [
    ("ready", False, "MUTE 0", "Ton an"),
    ("late", True, "MUTE 1", "Ton aus"),
])
def test_ready_sends_the_stored_mute_state(center, scenario, muted, command, logged):
    process = run(center, scenario, stored=f"[audio]\nmuted={'true' if muted else 'false'}\n")
    receiver = center.wait_for_start()["pid"]
    # The receiver's answer to the command is logged.
    center.wait_for_log(logged)
    assert center.commands(receiver) == [command]
    center.wait_for(lambda: center.colour_pixels(0xC1A55B) > 20, 'the status "Bereit"')
    assert center.close(process) == 0
    assert center.commands(receiver) == [command, "STOP"]


def test_frames_connect_and_idle_disconnects(center):
    process = run(center, "session")
    center.wait_for_log("fake: session over")
    texts = [e for e in center.log_entries()
             if e.startswith(("Verbindung hergestellt", "Bildgröße geändert", "Verbindung beendet"))]
    assert texts == ["Verbindung hergestellt: Bild 1280 × 720", "Bildgröße geändert: 1920 × 1080",
                     "Verbindung beendet"]
    assert center.settings()["ui"]["connectionVerified"] == "true"
    # The first connection was written without losing the other keys.
    assert center.settings()["ui"]["onboardingDone"] == "true"
    assert not any(e.startswith("FEHLER") for e in center.log_entries())
    assert center.close(process) == 0


def test_pin_is_shown_but_never_logged(center):
    process = run(center, "pin")
    center.wait_for_log("fake: pin shown")
    assert not any("7395" in entry for entry in center.log_entries())
    assert center.close(process) == 0


@pytest.mark.parametrize("scenario, reported", [
    # Two fatal lines before READY: only the first is reported.
    ("fatal", "Error: address already in use"),
    # Before READY any error is fatal.
    ("early-error", "plugin Error: no decoder for this stream"),
    # A known fatal text, in any letter case, also after READY.
    ("fatal-late", "raop: Address Already In Use"),
    # Failures named in a warning, and errors after READY, are not fatal.
    ("benign", None),
])
def test_fatal_lines_are_reported_once(center, scenario, reported):
    process = run(center, scenario)
    center.wait_for_log("fake: start-up done")
    if scenario == "benign":
        center.wait_for_log("WARN: optional codec lookup failed")  # from standard error
    fatal = entries_starting(center, FATAL)
    assert fatal == ([f"{FATAL}\n{reported}"] if reported else [])
    # The receiver is not stopped for it.
    assert len(center.starts()) == 1
    assert process.poll() is None
    assert center.close(process) == 0


@pytest.mark.parametrize("scenario, code", [("crash", 3), ("killed", 137)])
def test_unexpected_exit_is_reported_with_code_and_output(center, scenario, code):
    process = run(center, scenario)
    entry = center.wait_for_log(UNEXPECTED)[0]
    detail = entry.split("\n", 1)[1]
    assert detail.startswith(f"Exit {code}\n")
    # The detail ends with the run's output lines; status lines are not among them.
    assert detail.endswith("\nfake: about to crash")
    assert "VANTOREL|" not in detail
    # Without a classic receiver there is no fallback, and no restart.
    time.sleep(1)
    assert len(center.starts()) == 1
    assert not any(SWITCH in e for e in center.log_entries())
    assert center.close(process) == 0


def test_unexpected_exit_falls_back_to_the_classic_receiver_once(center):
    center.install_receiver("taviro-classic")
    process = run(center, "crash", "crash", "ready")
    second = center.wait_for_start(2)
    assert [s["name"] for s in center.starts()] == ["taviro", "taviro-classic"]
    assert second["argv"] == center.starts()[0]["argv"]
    assert center.settings()["receiver"]["classic"] == "true"
    switch = [e for e in center.log_entries() if SWITCH in e]
    assert len(switch) == 1 and "Exit 3" in switch[0]
    # The first exit was taken by the fallback, the second is reported.
    entry = center.wait_for_log(UNEXPECTED)[0]
    assert entry.split("\n")[1] == "Exit 3"
    assert len(entries_starting(center, UNEXPECTED)) == 1
    time.sleep(1)
    assert len(center.starts()) == 2
    assert center.close(process) == 0
