"""Starts the agent over pipes and talks to it with deadlines; shared by the e2e suites.

The agent binary comes from GAMEDETECT_AGENT; under Wine (the cross build) it is
started through GAMEDETECT_EMULATOR. Every wait has a deadline, and input and
output are pumped together, so a test never blocks on a full pipe. Every whole
line the agent writes is checked against the protocol's JSON Schemas as it
arrives, whichever way the test reads it.
"""

import os
import re
import select
import subprocess
import time
import unittest

from protocol_schemas import check_output_line

AGENT = os.environ.get("GAMEDETECT_AGENT", "")
EMULATOR = os.environ.get("GAMEDETECT_EMULATOR", "")
UNDER_EMULATOR = bool(EMULATOR)

# A sanitizer build: far slower, and its runtime holds memory of its own.
SANITIZED = os.environ.get("GAMEDETECT_E2E_SANITIZED") == "1"

# Deadlines, generous for a busy machine: starting a Windows program under
# Wine takes seconds.
_SLOWDOWN = 10.0 if SANITIZED else 1.0
START_TIMEOUT = (90.0 if UNDER_EMULATOR else 20.0) * _SLOWDOWN
TIMEOUT = (60.0 if UNDER_EMULATOR else 20.0) * _SLOWDOWN

HELLO = b'{"catalogVersion":1,"kind":"hello","protocol":1,"v":1}\n'

# The longest line the agent passes on, terminator not counted.
MAX_LINE_BYTES = 4096

_CHUNK = 64 * 1024


def padded_line(command_kind, size, members=b""):
    """A JSON command object of exactly `size` bytes, padded with a text key.

    members: more members for the object, each with its leading comma.
    """
    head = b'{"kind":"' + command_kind.encode() + b'"' + members + b',"pad":"'
    tail = b'"}'
    pad = size - len(head) - len(tail)
    assert pad >= 0, size
    return head + b"x" * pad + tail


class AgentTimeout(AssertionError):
    """The agent did not do what was awaited before the deadline."""


class Agent:
    """One agent process over pipes.

    stdout_closed: start the agent with a standard output pipe whose reading
    end is already closed, so its first write fails.
    """

    def __init__(self, program=None, stdout_closed=False):
        program = program or AGENT
        if not program:
            raise unittest.SkipTest("GAMEDETECT_AGENT is not set")
        argv = ([EMULATOR] if EMULATOR else []) + [program]
        env = dict(os.environ)
        if UNDER_EMULATOR:
            env.setdefault("WINEDEBUG", "-all")
        stdout = subprocess.PIPE
        write_end = None
        if stdout_closed:
            read_end, write_end = os.pipe()
            os.close(read_end)
            stdout = write_end
        self.process = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE, env=env
        )
        if write_end is not None:
            os.close(write_end)
        self.pid = self.process.pid
        self._in_fd = self.process.stdin.fileno()
        os.set_blocking(self._in_fd, False)
        self._out_fd = None if stdout_closed else self.process.stdout.fileno()
        self._err_fd = self.process.stderr.fileno()
        self._pending = bytearray()
        self._output = bytearray()
        self._consumed = 0  # bytes of output already handed out by read_line
        self._checked = 0  # bytes of output already checked against the schemas
        self._valid_lines = set()  # recent lines known to be valid: floods repeat lines
        self._stderr = bytearray()
        self.input_closed_by_agent = False

    # -- pumping -----------------------------------------------------------

    def _pump(self, deadline):
        """Moves bytes once, waiting at most until `deadline`; False on timeout."""
        readers = [fd for fd in (self._out_fd, self._err_fd) if fd is not None]
        writers = [self._in_fd] if self._pending and self._in_fd is not None else []
        if not readers and not writers:
            return False
        wait = max(0.0, deadline - time.monotonic())
        ready_r, ready_w, _ = select.select(readers, writers, [], wait)
        if not ready_r and not ready_w:
            return False
        for fd in ready_r:
            data = os.read(fd, _CHUNK)
            if fd == self._out_fd:
                self._output += data
                self._check_whole_lines()
                if not data:
                    self.process.stdout.close()
                    self._out_fd = None
            else:
                self._stderr += data
                if not data:
                    self.process.stderr.close()
                    self._err_fd = None
        if ready_w:
            try:
                written = os.write(self._in_fd, self._pending[:_CHUNK])
                del self._pending[:written]
            except BlockingIOError:
                pass
            except BrokenPipeError:
                # The agent no longer reads its input: it has ended.
                self.input_closed_by_agent = True
                self._pending.clear()
        return True

    def _check_whole_lines(self):
        """Checks the lines completed by the latest output against the schemas. Bytes
        after the last line feed wait for the rest of their line: output cut short
        (a host that closed its end) is never checked."""
        end = self._output.rfind(b"\n", self._checked) + 1
        if end <= self._checked:
            return
        lines = bytes(self._output[self._checked : end]).split(b"\n")[:-1]
        self._checked = end
        for line in lines:
            if line not in self._valid_lines:
                check_output_line(line)
                if len(self._valid_lines) >= 4096:
                    self._valid_lines.clear()
                self._valid_lines.add(line)

    def _deadline(self, timeout):
        return time.monotonic() + (TIMEOUT if timeout is None else timeout)

    # -- input -------------------------------------------------------------

    def send(self, data, timeout=None):
        """Writes all of `data` to the agent's standard input.

        Returns False when the agent closed its input first. Fails when the
        agent stops reading before the deadline.
        """
        self._pending += data
        deadline = self._deadline(timeout)
        while self._pending:
            if not self._pump(deadline) and time.monotonic() >= deadline:
                raise AgentTimeout(f"agent stopped reading; {len(self._pending)} bytes left")
        return not self.input_closed_by_agent

    def close_input(self):
        """Ends the agent's standard input (after anything still pending)."""
        if self._pending:
            self.send(b"")
        if self._in_fd is not None:
            self.process.stdin.close()
            self._in_fd = None

    def prove_still_reading(self, megabytes=16, timeout=None):
        """Sends many ignored lines, far more than pipes buffer.

        The writes complete only while the agent keeps reading its input, which
        it stops doing within one read once it has handled "shutdown" or ended
        its reader. Afterwards the agent must still be running.
        """
        line = b"x" * 4000 + b"\n"
        block = line * (_CHUNK // len(line) + 1)
        sent = 0
        deadline = self._deadline(timeout)
        while sent < megabytes * 1024 * 1024:
            if not self.send(block, timeout=max(0.0, deadline - time.monotonic())):
                raise AssertionError("the agent closed its input")
            sent += len(block)
        if self.process.poll() is not None:
            raise AssertionError(f"the agent ended with {self.process.returncode}")

    # -- output ------------------------------------------------------------

    def read_line(self, timeout=None):
        """The next output line with its line feed, the bytes left without one
        at the end of output, or None at the end of output."""
        deadline = self._deadline(timeout)
        while True:
            end = self._output.find(b"\n", self._consumed)
            if end >= 0:
                line = bytes(self._output[self._consumed : end + 1])
                self._consumed = end + 1
                return line
            if self._out_fd is None:
                rest = bytes(self._output[self._consumed :])
                self._consumed = len(self._output)
                return rest or None
            if not self._pump(deadline) and time.monotonic() >= deadline:
                raise AgentTimeout("no output line before the deadline")

    def expect_hello(self, testcase):
        testcase.assertEqual(self.read_line(START_TIMEOUT), HELLO)

    def close_output(self):
        """Closes the host's reading end of the agent's standard output."""
        if self._out_fd is not None:
            self.process.stdout.close()
            self._out_fd = None

    def output(self):
        """Every byte the agent wrote to standard output so far."""
        return bytes(self._output)

    def stderr(self):
        return bytes(self._stderr)

    # -- exit ----------------------------------------------------------------

    def wait_exit(self, timeout=None):
        """Waits for the process to end and for its standard output to close;
        returns the exit code (negative: killed by that signal)."""
        deadline = self._deadline(timeout)
        while self.process.poll() is None or self._out_fd is not None:
            if time.monotonic() >= deadline:
                raise AgentTimeout("the agent did not end before the deadline")
            if self._out_fd is None and self._err_fd is None:
                # Nothing left to watch but the process itself.
                try:
                    self.process.wait(timeout=max(0.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    pass
                continue
            # Short slices: the process may end without closing a pipe first.
            self._pump(min(deadline, time.monotonic() + 0.1))
        # A wineserver started along with the agent inherits its standard
        # error and keeps it open for a while, so take what is there and do not
        # wait for the end of it.
        while self._err_fd is not None and self._pump(time.monotonic()):
            pass
        return self.process.returncode

    def lines_after_hello(self):
        """Output lines after the first one, once the agent has ended."""
        return self.output().splitlines(keepends=True)[1:]

    # -- memory --------------------------------------------------------------

    def memory_kib(self):
        """Peak (VmHWM) and current (VmRSS) resident memory in KiB, from /proc."""
        with open(f"/proc/{self.pid}/status", encoding="utf-8") as status:
            text = status.read()
        values = dict(re.findall(r"^(VmHWM|VmRSS):\s+(\d+) kB$", text, re.MULTILINE))
        return int(values["VmHWM"]), int(values["VmRSS"])

    # -- cleanup -------------------------------------------------------------

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None and not stream.closed:
                stream.close()


class AgentTestCase(unittest.TestCase):
    """Starts agents that are always killed when the test ends."""

    def start_agent(self, **kwargs):
        agent = Agent(**kwargs)
        self.addCleanup(agent.kill)
        return agent

    def assertEndsWith(self, agent, code, timeout=None):
        self.assertEqual(agent.wait_exit(timeout), code, agent.stderr())
