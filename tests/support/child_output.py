"""The output of a test's child process (the receiver, the engine host),
kept line by line as it comes so that a failing test can show it: the lines
that say why are otherwise kept only in the test's memory."""
import threading


class WatchedChild:
    """A child in `proc` whose standard output and error are kept in `lines`
    and `error_lines`. Every one started by the test process is in `started`;
    a failing test shows the tail of those started during it or still running
    (tests/receiver/conftest.py)."""

    kind = "child"
    started = []
    # How many of the last lines a failing test shows; a test whose child
    # says much (debug output) before what matters raises it.
    tail_lines = 60

    def watch(self):
        WatchedChild.started.append(self)

    def read_lines(self, stream, lines):
        """Reads the stream on a thread of its own into `lines`; the thread."""
        def read():
            for line in stream:
                lines.append((line.decode(errors="replace") if isinstance(line, bytes) else line).rstrip("\n"))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        return reader

    def output_tail(self, count=None):
        """The last lines of standard output and of standard error."""
        count = count or self.tail_lines
        return (f"standard output, last {count} of {len(self.lines)} lines:\n" + "\n".join(self.lines[-count:]) +
                f"\nstandard error, last {count} of {len(self.error_lines)} lines:\n" +
                "\n".join(self.error_lines[-count:]))
