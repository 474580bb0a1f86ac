"""PipeReader: reads a child's output pipe in chunks, with deadlines, and hands it out line
by line.

The one reader of the agent's and the helpers' output, in the tests, the benchmark and the
transcript generator. Needs nothing beyond the standard library.
"""

import os
import select
import time

CHUNK_BYTES = 64 * 1024


class PipeReader:
    """The reading end of one pipe. `take_line` and `read_line` hand out whole lines in order,
    past the ones already handed out.

    keep: keep every byte read in `data` (the tests quote and re-check a whole output).
    Without it `data` holds only the bytes not yet handed out, so that a long run's output
    does not pile up in memory.

    The pipe's file descriptor is read with os.read, so bytes never wait in a Python buffer
    where select() cannot see them.
    """

    def __init__(self, stream, keep=False):
        self._stream = stream
        self._fd = stream.fileno()
        self._keep = keep
        self.data = bytearray()
        self._taken = 0  # bytes of `data` already handed out as lines
        self.at_end = False  # the writer closed its end, or the reader was closed

    def fileno(self):
        return self._fd

    def read_chunk(self):
        """Reads once, whatever the pipe holds (blocks if it holds nothing); returns the
        bytes, empty at the end of the pipe, which then is closed."""
        chunk = os.read(self._fd, CHUNK_BYTES)
        self.data += chunk
        if not chunk:
            self.close()
        return chunk

    def wait(self, deadline):
        """Waits until the pipe can be read without blocking; False at the deadline, or at
        once when the pipe has ended."""
        if self.at_end:
            return False
        ready, _, _ = select.select([self._fd], [], [], max(0.0, deadline - time.monotonic()))
        return bool(ready)

    def take_line(self):
        """The next line read whole, with its line feed; at the end of the pipe the
        bytes left without one, or None when nothing is left. None as well while the
        next line is still coming."""
        end = self.data.find(b"\n", self._taken)
        if end >= 0:
            return self._hand_out(end + 1)
        if self.at_end:
            return self.take_rest() or None
        return None

    def take_lines(self):
        """Every whole line read and not yet handed out, without their line feeds; waits for
        nothing."""
        end = self.data.rfind(b"\n", self._taken) + 1
        if end <= self._taken:
            return []
        return self._hand_out(end)[:-1].split(b"\n")

    def has_line(self):
        """True when a whole line waits to be taken."""
        return self.data.find(b"\n", self._taken) >= 0

    def has_unread(self):
        """True when bytes read from the pipe wait to be handed out."""
        return len(self.data) > self._taken

    def read_line(self, deadline):
        """The next line with its line feed; at the deadline or the end of the pipe,
        whatever came of it (possibly nothing)."""
        while True:
            line = self.take_line()
            if line is not None:
                return line
            if self.at_end or not self.wait(deadline):
                return self.take_rest()
            self.read_chunk()

    def take_rest(self):
        """Everything read and not yet handed out, a last line without its line feed too."""
        return self._hand_out(len(self.data))

    def _hand_out(self, end):
        handed = bytes(self.data[self._taken : end])
        if self._keep:
            self._taken = end
        else:
            del self.data[:end]
            self._taken = 0
        return handed

    def close(self):
        """Stops reading; the bytes read so far stay."""
        self.at_end = True
        if not self._stream.closed:
            self._stream.close()
