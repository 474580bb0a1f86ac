"""Pipe I/O with the programs the benchmark drives: the agent and the helpers that answer one
line per command. Reads are large and every wait has a deadline.

The end-to-end tests' harness (tests/e2e/agent_harness.py) is not used for the agent: it takes
the emulator from the environment once, when imported, where one run here drives the native
and the Windows build; and it keeps the whole output and hands it out a line at a time for
the tests' checks, where a timed burst here only counts the lines that carry a mark.
"""

import os
import select
import subprocess
import time

from .processes import Failure

CONFIG_LINE = b'{"kind":"config","detect":true}\n'
# A malformed line: ignored as a command, yet it brings one scan.
SCAN_LINE = b"x\n"
DIAG_MARK = b'"kind":"diag"'
HELLO_MARK = b'"kind":"hello"'
ACTIVITY_MARK = b'"kind":"activity"'


class LineReader:
    """Lines from a pipe, read in large chunks, each wait bounded by a deadline."""

    def __init__(self, fd, timeout):
        self.fd = fd
        self.timeout = timeout
        self.pending = b""

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise Failure("no answer before the deadline")
        ready, _, _ = select.select([self.fd], [], [], remaining)
        if not ready:
            raise Failure("no answer before the deadline")
        chunk = os.read(self.fd, 1 << 16)
        if not chunk:
            raise Failure("the child closed its output")
        self.pending += chunk

    def line(self):
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self.pending:
            self._fill(deadline)
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def wait(self, deadline):
        """Waits until more output comes or the deadline passes."""
        select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))

    def lines_now(self):
        """The whole lines that have come so far, without waiting."""
        while select.select([self.fd], [], [], 0)[0]:
            chunk = os.read(self.fd, 1 << 16)
            if not chunk:
                raise Failure("the child closed its output")
            self.pending += chunk
        *lines, self.pending = self.pending.split(b"\n")
        return lines

    def count_marked_lines(self, mark, wanted):
        """Reads until `wanted` lines holding `mark` have come; returns when the last did."""
        deadline = time.monotonic() + self.timeout
        seen = 0
        while True:
            if b"\n" in self.pending:
                *lines, self.pending = self.pending.split(b"\n")
                for line in lines:
                    if mark in line:
                        seen += 1
                if seen >= wanted:
                    return time.perf_counter_ns()
            self._fill(deadline)


class LineChild:
    """A helper spoken to one line at a time: a command out, one answer line back."""

    def __init__(self, processes, argv, timeout, env=None):
        self.process = processes.start(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=env, bufsize=0)
        self.reader = LineReader(self.process.stdout.fileno(), timeout)

    def ask(self, command):
        self.process.stdin.write(command.encode() + b"\n")
        return self.reader.line().decode().strip()

    def timed(self, command):
        """Asks a helper that answers with the nanoseconds taken first."""
        return int(self.ask(command).split()[0])


class Agent:
    """One agent process, said hello, with detection switched on by detect()."""

    def __init__(self, processes, argv, timeout):
        self.processes = processes
        self.process = processes.start(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            bufsize=0)
        self.pid = self.process.pid
        self.reader = LineReader(self.process.stdout.fileno(), timeout)
        if HELLO_MARK not in self.reader.line():
            raise Failure("the agent did not say hello")

    def detect(self):
        self.process.stdin.write(CONFIG_LINE)
        self.reader.count_marked_lines(DIAG_MARK, 1)

    def scans(self, count):
        """Nanoseconds from a burst of `count` lines to the count-th "diag" line."""
        burst = SCAN_LINE * count
        start = time.perf_counter_ns()
        self.process.stdin.write(burst)
        end = self.reader.count_marked_lines(DIAG_MARK, count)
        return end - start

    def send(self, line):
        self.process.stdin.write(line)

    def close(self):
        """Ends the agent's input and waits for it to end; kills it after a minute."""
        self.process.stdin.close()
        try:
            self.process.wait(timeout=60)
        finally:
            self.processes.end(self.process)
