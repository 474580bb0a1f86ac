"""Pipe I/O with the programs the benchmark drives: the agent and the helpers that answer one
line per command. Reads are large and every wait has a deadline.

Both are built on the host toolkit shared with the tests and the docs (hostkit, in
tests/support): its AgentProcess and PipeReader. The tests' own layer over them is not used:
it takes the emulator from the environment once, when imported, where one run here drives
the native and the Windows build; and it keeps the whole output and checks every line, where
a timed burst here only counts the lines that carry a mark.
"""

import subprocess
import time

from hostkit.agent import AgentProcess
from hostkit.pipes import PipeReader
from hostkit.protocol import DETECT_ON, NOT_A_COMMAND, kind_mark

from .processes import Failure

DIAG_MARK = kind_mark("diag")
ACTIVITY_MARK = kind_mark("activity")


def read_answer(reader, timeout):
    """The next line from `reader`, without its line feed; fails after `timeout` seconds or
    at the end of the pipe."""
    line = reader.read_line(time.monotonic() + timeout)
    if not line.endswith(b"\n"):
        raise Failure("the child closed its output" if reader.at_end
                      else "no answer before the deadline")
    return line[:-1]


class LineChild:
    """A helper spoken to one line at a time: a command out, one answer line back."""

    def __init__(self, processes, argv, timeout, env=None):
        self.process = processes.start(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=env, bufsize=0)
        self.reader = PipeReader(self.process.stdout)
        self.timeout = timeout

    def ask(self, command):
        self.process.stdin.write(command.encode() + b"\n")
        return read_answer(self.reader, self.timeout).decode().strip()

    def timed(self, command):
        """Asks a helper that answers with the nanoseconds taken first."""
        return int(self.ask(command).split()[0])


class Agent(AgentProcess):
    """One agent process, said hello, with detection switched on by detect(); registered with
    `processes`, so that it is ended by its pid whatever happens. Keeps no output it has
    counted, and its standard error goes nowhere."""

    error = Failure

    def __init__(self, processes, program, timeout, emulator=""):
        super().__init__(program, emulator, timeout=timeout, stderr=subprocess.DEVNULL,
                         popen=processes.start)
        self.processes = processes
        hello = self.read_line()
        if not hello or kind_mark("hello") not in hello:
            raise Failure("the agent did not say hello")

    def detect(self):
        self.send(DETECT_ON)
        self.count_lines_with(DIAG_MARK, 1)

    def scans(self, count):
        """Nanoseconds from a burst of `count` lines to the count-th "diag" line."""
        burst = NOT_A_COMMAND * count
        start = time.perf_counter_ns()
        self.send(burst)
        self.count_lines_with(DIAG_MARK, count)
        return time.perf_counter_ns() - start

    def lines_now(self):
        """The whole lines that have come so far, without waiting."""
        while self.pump(time.monotonic()):
            pass
        if self.out.at_end:
            raise Failure("the agent closed its output")
        return self.out.take_lines()

    def wait(self, deadline):
        """Waits until more output comes or the deadline passes."""
        self.pump(deadline)

    def close(self):
        """Ends the agent's input and waits for it to end; kills it after a minute."""
        try:
            self.close_input()
            self.process.wait(timeout=60)
        finally:
            self.processes.end(self.process)
