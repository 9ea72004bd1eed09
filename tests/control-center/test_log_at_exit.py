"""The control center ending while another instance holds the log: the
entries still waiting then keep the process for up to 5 s, reach the file
once it is let go, and are said lost when it is held for all that time. In
a file of its own for that wait."""
import os
import time
from contextlib import ExitStack

import pytest

from log_driver import held

ENDED = "Vantorel 0.4.2 beendet"


@pytest.mark.parametrize("let_go", [True, False], ids=["let go", "held to the end"])
def test_entries_waiting_at_the_end_reach_the_file_or_are_said_lost(center, let_go):
    process = center.start()
    window = center.main_window(process)
    instance_lock = os.path.join(center.root, "run", "Vantorel-instance.lock")
    with ExitStack() as hold:
        hold.enter_context(held(center.log_path))
        center.x11.close_window(window)
        # The run is over once the program gave up its instance lock: its
        # last entries, the end's among them, wait for the file.
        center.wait_for(lambda: not os.path.exists(instance_lock), "the end of the run")
        left = time.monotonic()
        time.sleep(2)
        assert process.poll() is None, "the program ended with its last entries waiting"
        if let_go:
            hold.close()
        _, errors = process.communicate(timeout=20)
    assert process.returncode == 0
    # A sanitizer build adds its summary to standard error.
    said = [line for line in errors.splitlines() if "Logdatei" in line]
    failure = ("FEHLER: Die Logdatei kann nicht geschrieben werden: "
               f"{center.log_path} (Resource temporarily unavailable)")
    if let_go:
        assert center.log_entries()[-1] == ENDED
        assert said == []
    else:
        assert time.monotonic() - left > 4.5
        assert ENDED not in center.log_entries()
        assert said == [failure]
