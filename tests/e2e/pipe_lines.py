"""Reads a child's output pipe in chunks, with deadlines, and hands it out line by line.

The one reader of the end-to-end tests (and of docs/transcripts.py): the agent harness,
the fake games' first line, the scan probe and the tools' tests all read through it.
Needs nothing beyond the standard library.
"""

import os
import select
import time

CHUNK_BYTES = 64 * 1024


class PipeReader:
    """The reading end of one pipe. Every byte read is kept (`data`); `take_line` and
    `read_line` hand out whole lines in order, past the ones already handed out.

    The pipe's file descriptor is read with os.read, so bytes never wait in a Python
    buffer where select() cannot see them.
    """

    def __init__(self, stream):
        self._stream = stream
        self._fd = stream.fileno()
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
            line = bytes(self.data[self._taken : end + 1])
            self._taken = end + 1
            return line
        if self.at_end:
            return self._take_rest() or None
        return None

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
                return self._take_rest()
            self.read_chunk()

    def read_to_end(self, deadline):
        """Everything not yet handed out, once the writer has closed its end or at the
        deadline, whichever comes first."""
        while self.wait(deadline):
            self.read_chunk()
        return self._take_rest()

    def _take_rest(self):
        rest = bytes(self.data[self._taken :])
        self._taken = len(self.data)
        return rest

    def close(self):
        """Stops reading; the bytes read so far stay."""
        self.at_end = True
        if not self._stream.closed:
            self._stream.close()
