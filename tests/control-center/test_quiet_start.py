"""A first start of the control center with the real receiver, as a user
starts it from a root shell: a fresh data folder and no runtime folder of a
desktop session. Nothing goes to standard error, and the log holds no error
or warning. The receiver's mDNS needs a multicast-capable interface, so the
program runs in network namespace "a"."""
import os
import re

from receiver.conftest import netns_pair  # noqa: F401 (a fixture)

SLOW = 60  # generous limit for waits that a sanitizer build slows down


def test_first_start_without_a_session_runtime_folder_is_quiet(netns_pair, centers):
    cc = centers("center", program_folder=os.environ["VANTOREL_BIN_DIR"])
    del cc.env["XDG_RUNTIME_DIR"]
    # The program is killed at the end: no leak report.
    cc.env["ASAN_OPTIONS"] = "detect_leaks=0"
    process = cc.start(prefix=netns_pair.command("a", []))
    try:
        cc.main_window(process)
        # READY: the receiver is up and has answered the stored mute state.
        cc.wait_for_log("Ton an", timeout=SLOW)
    finally:
        process.kill()
        _, errors = process.communicate(timeout=SLOW)
    assert errors == ""
    noise = [entry for entry in cc.log_entries() if re.search(r"error|warn|fehler|qmldir", entry, re.I)]
    assert noise == []
