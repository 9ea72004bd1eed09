"""An instance that ends while another holds the log: its waiting entries
get 5 s to reach the file, as the end of the run waits that long for them,
and are then said lost. In a file of its own for that wait."""
import time

from log_driver import held, in_file, padded, running


def test_entries_waiting_at_the_end_get_their_time_then_are_said_lost(tmp_path):
    writer, logs = running(tmp_path)
    with held(logs / "vantorel.log"):
        writer.run("log late 3", timeout=20)
        started = time.monotonic()
        errors = writer.close()
        assert time.monotonic() - started > 4.5
    failure = ("FEHLER: Die Logdatei kann nicht geschrieben werden: "
               f"{logs}/vantorel.log (Resource temporarily unavailable)")
    assert errors.splitlines() == [failure]
    assert in_file(logs / "vantorel.log") == [padded("before", 0)]
