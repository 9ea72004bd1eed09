"""The tool bar's screenshot button with the fake receiver: the save dialog
(filled in as a user types), SNAPSHOT and its answers, the PNG, the log, and
the files left behind."""
import os
import subprocess
import time

import pytest

from screenshot_driver import NOT_SAVED, WIDTH, HEIGHT, ScreenshotSession, picture_ppm, png_pixels


def test_picture_is_saved_as_png_in_the_pictures_folder(center, tmp_path):
    session = ScreenshotSession(center, tmp_path)
    session.press_button()
    # The name without extension gets ".png" in the dialog itself.
    session.save_as("foto")
    target = session.pictures / "foto.png"
    center.wait_for_log(f"Screenshot gespeichert: {target}")
    assert png_pixels(target) == (WIDTH, HEIGHT, picture_ppm()[1])
    command, = session.snapshot_commands()
    assert session.ppm_pattern().fullmatch(command), command
    assert os.listdir(session.pictures) == ["foto.png"]  # no ".png.partial"
    assert session.ppm_files() == []
    assert not any(e.startswith("FEHLER") for e in center.log_entries())

    # The button works again once the first screenshot is done.
    session.press_button()
    session.save_as("zwei.PNG")
    center.wait_for_log(f"Screenshot gespeichert: {session.pictures / 'zwei.PNG'}")
    assert center.close(session.process) == 0


@pytest.mark.parametrize("answer, ppm, detail", [
    # The receiver gives up after writing half of the picture.
    ("error", None, ""),
    ("ok", b"P6\n32x 24\n255\n" + bytes(32 * 24 * 3), ": Breite ungültig"),
    ("ok", picture_ppm()[0][:-1], ": PPM-Daten unvollständig"),
], ids=["error", "malformed", "short"])
def test_failures_are_reported_with_the_target(center, tmp_path, answer, ppm, detail):
    session = ScreenshotSession(center, tmp_path, answer=answer, ppm=ppm)
    session.press_button()
    session.save_as("foto")
    target = session.pictures / "foto.png"
    entry, = center.wait_for_log(NOT_SAVED)
    assert entry == f"{NOT_SAVED}\n{target}{detail}"
    assert os.listdir(session.pictures) == []
    assert session.ppm_files() == []
    assert center.close(session.process) == 0


def test_unwritable_folder_gives_the_system_text(center, tmp_path):
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("a private mount namespace (unshare -m) is not available")
    folder = tmp_path / "read-only"
    folder.mkdir()
    # The program sees the folder mounted read-only.
    remount = 'mount --bind "$0" "$0" && mount -o remount,ro,bind "$0" "$0" && exec "$@"'
    session = ScreenshotSession(center, tmp_path,
                                prefix=("unshare", "-m", "--propagation", "private", "sh", "-c", remount, str(folder)))
    session.press_button()
    session.save_as(str(folder / "foto"))
    entry, = center.wait_for_log(NOT_SAVED)
    assert entry == f"{NOT_SAVED}\n{folder / 'foto.png'}: Read-only file system"
    assert os.listdir(folder) == []
    assert session.ppm_files() == []
    assert center.close(session.process) == 0


def test_cancel_and_a_second_press_while_the_dialog_is_open_do_nothing(center, tmp_path):
    session = ScreenshotSession(center, tmp_path)
    session.press_button()
    dialog, = session.wait_for_dialogs(1)
    # The dialog holds the whole program: the button cannot open another.
    session.press_button()
    time.sleep(1)
    assert session.dialogs() == [dialog]
    session.cancel(dialog)
    time.sleep(1)
    assert session.snapshot_commands() == []
    assert os.listdir(session.pictures) == []
    assert not any(e.startswith(("Screenshot", "FEHLER")) for e in center.log_entries())
    assert center.close(session.process) == 0


def test_second_press_while_converting_does_nothing(center, tmp_path):
    # The picture comes through a pipe that the test opens: the conversion
    # waits for it.
    session = ScreenshotSession(center, tmp_path, answer="held")
    session.press_button()
    session.save_as("foto")
    session.wait_for_snapshot_command()
    session.press_button()
    time.sleep(1.5)
    assert session.dialogs() == []
    assert len(session.snapshot_commands()) == 1
    session.release()
    center.wait_for_log(f"Screenshot gespeichert: {session.pictures / 'foto.png'}")
    assert session.ppm_files() == []
    assert center.close(session.process) == 0


@pytest.mark.parametrize("settings, title, yes", [
    # "j" is the German "&Ja": Qt's own texts follow the interface language.
    ("", "Screenshot speichern", "j"),
    ("language=en\n", "Save screenshot", "y"),
])
def test_replace_question_sees_the_final_name(center, tmp_path, settings, title, yes):
    session = ScreenshotSession(center, tmp_path, settings=settings, title=title)
    target = session.pictures / "foto.png"
    target.write_bytes(b"old picture")

    # "foto" is about "foto.png": the question comes, and "No" keeps it.
    session.press_button()
    dialog = session.save_as("foto")
    session.answer_question(dialog, "n")
    session.cancel(dialog)
    time.sleep(1)
    assert target.read_bytes() == b"old picture"
    assert session.snapshot_commands() == []

    session.press_button()
    session.answer_question(session.save_as("foto"), yes)
    center.wait_for_log(f"Screenshot gespeichert: {target}")
    assert png_pixels(target)[:2] == (WIDTH, HEIGHT)
    assert center.close(session.process) == 0


def test_appended_extension_never_replaces_a_file(center, tmp_path):
    session = ScreenshotSession(center, tmp_path)
    kept = session.pictures / "a.jpg.png"
    kept.write_bytes(b"old picture")
    session.press_button()
    # No question: "a.jpg" does not exist. ".png" is appended afterwards.
    session.save_as("a.jpg")
    entry, = center.wait_for_log(NOT_SAVED)
    assert entry == f"{NOT_SAVED}\n{kept}: File exists"
    assert kept.read_bytes() == b"old picture"
    assert session.ppm_files() == []
    assert center.close(session.process) == 0
