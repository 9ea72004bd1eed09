"""Drives the screenshot button of a control center whose fake receiver
shows a 320 x 240 picture: the tool bar, the save dialog (filled in with
xdotool, as a user types) and the files it leaves."""
import os
import re
import subprocess
import time

from png_file import decode

NOT_SAVED = "FEHLER: Der Screenshot konnte nicht gespeichert werden. Bitte Bildempfang und Schreibrechte prüfen."
WIDTH, HEIGHT = 320, 240


def picture_ppm(width=WIDTH, height=HEIGHT):
    """A binary PPM of a colour ramp, and its pixel rows."""
    pixels = bytes(v & 0xFF for y in range(height) for x in range(width) for v in (x, y, x + y))
    return b"P6\n%d %d\n255\n" % (width, height) + pixels, pixels


def png_pixels(path):
    width, height, rows = decode(path.read_bytes())
    return width, height, b"".join(row for _, row in rows)


class ScreenshotUser:
    """A user of a running control center who saves screenshots with the
    tool bar's button and the save dialog titled `title`."""

    def __init__(self, center, process, main, title="Screenshot speichern"):
        self.cc = center
        self.process = process
        self.main = main
        self.title = title

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.cc.env, capture_output=True, text=True).stdout

    def press_button(self):
        """Brings the tool bar up with pointer moves over the main window and
        clicks its screenshot button."""
        toolbar = self.cc.toolbar(self.process)
        window = self.cc.geometry(self.main)

        def shown():
            for step in range(3):
                self.xdotool("mousemove", str(window["x"] + 100 + step * 20), str(window["y"] + 100 + step))
                time.sleep(0.1)
            return self.cc.geometry(toolbar)["x"] > -1000
        self.cc.wait_for(shown, "the tool bar over the picture")
        bar = self.cc.geometry(toolbar)
        self.xdotool("mousemove", str(bar["x"] + 76), str(bar["y"] + 28))
        self.xdotool("click", "1")

    def dialogs(self):
        """The visible windows with the dialog's title: the dialog, and its
        replace question while that is asked."""
        return [int(w) for w in self.xdotool("search", "--onlyvisible", "--name", f"^{self.title}$").split()]

    def wait_for_dialogs(self, count):
        return self.cc.wait_for(lambda: len(self.dialogs()) == count and self.dialogs(), f"{count} dialog windows")

    def press(self, window, *keys):
        self.xdotool("windowfocus", "--sync", str(window))
        time.sleep(0.3)
        self.xdotool("key", *keys)

    def save_as(self, name):
        """Types the name into the open dialog's name field and presses
        Return until the dialog takes it (it closes, or asks its replace
        question); the dialog's window."""
        window = self.wait_for_dialogs(1)[0]
        self.press(window, "ctrl+a")
        self.xdotool("type", "--delay", "20", name)
        time.sleep(0.3)
        self.xdotool("key", "Return")
        # On a busy machine the name field's completion list may still be
        # open and take the Return for itself; the dialog then stays as it
        # was, and the next Return is the dialog's.
        last_return = time.monotonic()

        def taken():
            nonlocal last_return
            if self.dialogs() != [window]:
                return True
            if time.monotonic() - last_return > 3:
                self.press(window, "Return")
                last_return = time.monotonic()
            return False
        self.cc.wait_for(taken, "the dialog to take the name")
        return window

    def answer_question(self, dialog, key):
        """Answers the replace question, the other window with the title."""
        question = self.cc.wait_for(lambda: [w for w in self.dialogs() if w != dialog], "the replace question")[0]
        self.press(question, key)
        self.cc.wait_for(lambda: question not in self.dialogs(), "the question answered")

    def cancel(self, dialog):
        """Escape until the dialog closes: a key may come before the dialog
        has the focus back from its question."""
        def closed():
            if dialog in self.dialogs():
                self.press(dialog, "Escape")
                time.sleep(0.5)
            return dialog not in self.dialogs()
        self.cc.wait_for(closed, "the dialog closed")


    def ppm_files(self):
        """The PPM files in the runtime folder, which is the temporary folder."""
        run = os.path.join(self.cc.root, "run")
        return sorted(name for name in os.listdir(run) if name.endswith(".ppm"))

    def ppm_pattern(self):
        return re.compile(rf"SNAPSHOT {re.escape(os.path.join(self.cc.root, 'run'))}/vantorel-{self.process.pid}-\d+\.ppm")


class ScreenshotSession(ScreenshotUser):
    """vantorel with the fake receiver in the "mirroring" scenario, which
    answers SNAPSHOT as `answer` says (see fake_receiver.py) with `ppm`."""

    def __init__(self, center, tmp_path, answer="ok", ppm=None, settings="", title="Screenshot speichern",
                 prefix=()):
        self.pictures = tmp_path / "home" / "Pictures"
        self.pictures.mkdir(parents=True)
        fixture = tmp_path / "fixture.ppm"
        fixture.write_bytes(ppm if ppm is not None else picture_ppm()[0])
        center.env.update(HOME=str(tmp_path / "home"), FAKE_RECEIVER_SNAPSHOT=answer, FAKE_RECEIVER_PPM=str(fixture))
        center.write_settings(settings)
        center.scenario("mirroring")
        process = center.start(prefix=prefix)
        center.wait_for_log(f"Verbindung hergestellt: Bild {WIDTH} × {HEIGHT}")
        super().__init__(center, process, center.main_window(process), title)
        self.receiver = center.wait_for_start()["pid"]

    def snapshot_commands(self):
        return [c for c in self.cc.commands(self.receiver) if c.startswith("SNAPSHOT ")]

    def wait_for_snapshot_command(self, count=1):
        return self.cc.wait_for(lambda: len(self.snapshot_commands()) >= count and self.snapshot_commands(),
                                "the SNAPSHOT command")[count - 1]

    def release(self):
        """Lets a "held" receiver write its picture."""
        with open(self.cc.record_path + ".release", "w"):
            pass
