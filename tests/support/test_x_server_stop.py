"""A display server that does not end on SIGTERM must not fail the test that
used it: the fixtures' stop ends it for good and says what it was doing."""
import subprocess
import sys
import time

from support.x11 import stop_x_server

# Stands in for an X server stuck in its exit: SIGTERM is ignored.
DEAF_TO_SIGTERM = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print(flush=True); time.sleep(60)"


def test_a_server_deaf_to_sigterm_is_killed_and_its_state_printed(capsys):
    server = subprocess.Popen([sys.executable, "-c", DEAF_TO_SIGTERM], stdout=subprocess.PIPE)
    server.stdout.readline()  # the handler is in place
    started = time.monotonic()
    stop_x_server(server, grace=1)
    assert server.returncode is not None
    assert time.monotonic() - started < 10
    said = capsys.readouterr().out
    assert f"the X server {server.pid} did not end within 1 s of SIGTERM" in said
    assert "wait channel" in said
