"""The 6 s limit for the receiver's answer to SNAPSHOT, with the fake
receiver: silence fails, a later answer is ignored, and the PPM it writes
late is deleted when the program ends."""
import time

from screenshot_driver import NOT_SAVED, ScreenshotSession


def test_silence_fails_after_6_seconds(center, tmp_path):
    # The receiver writes the file but never answers.
    session = ScreenshotSession(center, tmp_path, answer="mute")
    session.press_button()
    session.save_as("foto")
    session.wait_for_snapshot_command()
    sent = time.monotonic()
    entry, = center.wait_for_log(NOT_SAVED, timeout=30)
    assert time.monotonic() - sent > 5.5
    assert entry == f"{NOT_SAVED}\n{session.pictures / 'foto.png'}"
    assert session.ppm_files() == []
    assert center.close(session.process) == 0


def test_late_answer_is_ignored_and_its_picture_deleted_at_the_end(center, tmp_path):
    session = ScreenshotSession(center, tmp_path, answer="late")
    session.press_button()
    session.save_as("foto")
    center.wait_for_log(NOT_SAVED, timeout=30)
    # The receiver writes the picture and answers OK a second later.
    center.wait_for(session.ppm_files, "the late picture")
    time.sleep(2)
    assert not any(e.startswith("Screenshot gespeichert") for e in center.log_entries())
    assert len([e for e in center.log_entries() if e.startswith(NOT_SAVED)]) == 1
    assert not (session.pictures / "foto.png").exists()
    assert center.close(session.process) == 0
    assert session.ppm_files() == []
