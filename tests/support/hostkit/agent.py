"""AgentProcess: one agent process over pipes, its input and output pumped together and
every wait bounded by a deadline, so that a host never blocks on a full pipe.

The caller says what to run: the program, and for a Windows build the emulator that runs it
(Wine); nothing is read from the environment. Errors are raised as `self.error`, a class
each user may set to its own (the tests' is an AssertionError, the benchmark's its
Failure). Output is kept whole only when asked (`keep_output`), and a subclass sees every
chunk of it as it arrives (`_output_read`), which is where the tests check each line.

    agent = AgentProcess(program, timeout=20.0)
    agent.read_line()                # the "hello" line
    agent.send(DETECT_ON)
    diag = agent.read_line()
    agent.close_input()
    code = agent.wait_exit()
"""

import os
import select
import subprocess
import time

from .pipes import CHUNK_BYTES, PipeReader


class AgentError(Exception):
    """The agent did not do what was awaited before the deadline."""


class AgentProcess:
    """One agent process over pipes.

    program, emulator: the agent, and what runs it ("" natively; Wine for the .exe, which
        then gets WINEDEBUG=-all unless the environment says otherwise).
    timeout: seconds each call may wait when it is given no timeout of its own.
    stderr: subprocess.PIPE to keep the agent's standard error (`stderr()`), DEVNULL, or None
        to pass on the caller's own.
    keep_output: keep every byte of standard output (`output()`); otherwise only what has not
        been read as lines yet.
    stdout_closed: start the agent with a standard output pipe whose reading end is already
        closed, so its first write fails.
    popen: what starts the process, with subprocess.Popen's signature (the benchmark passes
        the one that keeps every process it starts).
    """

    error = AgentError

    def __init__(self, program, emulator="", *, timeout=20.0, stderr=subprocess.PIPE,
                 keep_output=False, stdout_closed=False, popen=subprocess.Popen):
        argv = ([emulator] if emulator else []) + [program]
        env = dict(os.environ)
        if emulator:
            env.setdefault("WINEDEBUG", "-all")
        self.timeout = timeout
        stdout = subprocess.PIPE
        write_end = None
        if stdout_closed:
            read_end, write_end = os.pipe()
            os.close(read_end)
            stdout = write_end
        self.process = popen(argv, stdin=subprocess.PIPE, stdout=stdout, stderr=stderr, env=env)
        if write_end is not None:
            os.close(write_end)
        self.pid = self.process.pid
        self._in_fd = self.process.stdin.fileno()
        os.set_blocking(self._in_fd, False)
        self.out = None if stdout_closed else PipeReader(self.process.stdout, keep=keep_output)
        self._err = PipeReader(self.process.stderr, keep=True) if self.process.stderr else None
        self._pending = bytearray()
        self.input_closed_by_agent = False

    # -- pumping -------------------------------------------------------------

    def pump(self, deadline):
        """Moves bytes once: reads what standard output and error hold and writes what input
        is pending, waiting at most until `deadline`; False when nothing moved by then."""
        readers = [r for r in (self.out, self._err) if self._reading(r)]
        writers = [self._in_fd] if self._pending and self._in_fd is not None else []
        if not readers and not writers:
            return False
        wait = max(0.0, deadline - time.monotonic())
        ready_r, ready_w, _ = select.select(readers, writers, [], wait)
        if not ready_r and not ready_w:
            return False
        for reader in ready_r:
            reader.read_chunk()
            if reader is self.out:
                self._output_read()
        if ready_w:
            try:
                written = os.write(self._in_fd, self._pending[:CHUNK_BYTES])
                del self._pending[:written]
            except BlockingIOError:
                pass
            except BrokenPipeError:
                # The agent no longer reads its input: it has ended.
                self.input_closed_by_agent = True
                self._pending.clear()
        return True

    def _output_read(self):
        """Called after each chunk of standard output is read; a subclass checks it here."""

    @staticmethod
    def _reading(reader):
        return reader is not None and not reader.at_end

    def _deadline(self, timeout):
        return time.monotonic() + (self.timeout if timeout is None else timeout)

    # -- input ---------------------------------------------------------------

    def send(self, data, timeout=None):
        """Writes all of `data` to the agent's standard input, reading its output meanwhile.

        Returns False when the agent closed its input first. Fails when the agent stops
        reading before the deadline.
        """
        self._pending += data
        deadline = self._deadline(timeout)
        while self._pending:
            if not self.pump(deadline) and time.monotonic() >= deadline:
                raise self.error(f"agent stopped reading; {len(self._pending)} bytes left")
        return not self.input_closed_by_agent

    def close_input(self):
        """Ends the agent's standard input (after anything still pending)."""
        if self._pending:
            self.send(b"")
        if self._in_fd is not None:
            self.process.stdin.close()
            self._in_fd = None

    # -- output --------------------------------------------------------------

    def read_line(self, timeout=None):
        """The next output line with its line feed, the bytes left without one at the end of
        output, or None at the end of output. Fails at the deadline."""
        if self.out is None:
            return None
        deadline = self._deadline(timeout)
        while True:
            if self.out.has_line() or self.out.at_end:
                return self.out.take_line()
            if not self.pump(deadline) and time.monotonic() >= deadline:
                raise self.error("no output line before the deadline")

    def count_lines_with(self, mark, wanted, timeout=None):
        """Reads lines until `wanted` of them hold `mark` (for instance kind_mark("diag")),
        taking every line that comes meanwhile. Fails at the deadline or the end of output."""
        deadline = self._deadline(timeout)
        seen = 0
        while True:
            seen += sum(1 for line in self.out.take_lines() if mark in line)
            if seen >= wanted:
                return
            if self.out.at_end:
                raise self.error("the agent closed its output")
            if not self.pump(deadline) and time.monotonic() >= deadline:
                raise self.error("no answer before the deadline")

    def close_output(self):
        """Closes the host's reading end of the agent's standard output."""
        if self.out is not None:
            self.out.close()

    def output(self):
        """Every byte the agent wrote to standard output so far (with keep_output), or those
        not read as lines yet."""
        return bytes(self.out.data) if self.out is not None else b""

    def stderr(self):
        """What the agent wrote to standard error so far (with stderr=PIPE)."""
        return bytes(self._err.data) if self._err is not None else b""

    # -- exit ----------------------------------------------------------------

    def wait_exit(self, timeout=None):
        """Waits for the process to end and for its standard output to close, reading what
        comes meanwhile; returns the exit code (negative: killed by that signal)."""
        deadline = self._deadline(timeout)
        while self.process.poll() is None or self._reading(self.out):
            if time.monotonic() >= deadline:
                raise self.error("the agent did not end before the deadline")
            if not self._reading(self.out) and not self._reading(self._err):
                # Nothing left to watch but the process itself.
                try:
                    self.process.wait(timeout=max(0.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    pass
                continue
            # Short slices: the process may end without closing a pipe first.
            self.pump(min(deadline, time.monotonic() + 0.1))
        # A wineserver started along with the agent inherits its standard
        # error and keeps it open for a while, so take what is there and do not
        # wait for the end of it.
        while self._reading(self._err) and self.pump(time.monotonic()):
            pass
        return self.process.returncode

    # -- cleanup -------------------------------------------------------------

    def kill(self):
        """Kills the agent by its pid if it still runs, waits for it and closes its pipes."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None and not stream.closed:
                stream.close()
