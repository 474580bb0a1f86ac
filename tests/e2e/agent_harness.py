"""Starts the agent over pipes and talks to it with deadlines; shared by the e2e suites.

The tests' layer over hostkit's AgentProcess: the agent binary comes from
GAMEDETECT_AGENT; under Wine (the cross build) it is started through
GAMEDETECT_EMULATOR. Every wait has a deadline, and input and output are pumped
together, so a test never blocks on a full pipe. Every whole line the agent writes
is checked against the protocol's JSON Schemas as it arrives, whichever way the
test reads it. `Host` steps an agent with detection on through its scans, line by
line.
"""

import json
import os
import re
import subprocess
import time
import unittest

from hostkit.agent import AgentProcess
from hostkit.pipes import CHUNK_BYTES
from hostkit.protocol import (DIAG_KEYS, HELLO, INTEGER_PATTERN, POKE, SESSION_KEYS,
                              activity_message)
from line_checks import compact_message, diag_errors
from protocol_schemas import check_output_line

AGENT = os.environ.get("GAMEDETECT_AGENT", "")
EMULATOR = os.environ.get("GAMEDETECT_EMULATOR", "")
UNDER_EMULATOR = bool(EMULATOR)

# A sanitizer build: far slower, and its runtime holds memory of its own.
SANITIZED = os.environ.get("GAMEDETECT_E2E_SANITIZED") == "1"

# What the agent may hold at its peak (or grow by, where a test measures growth).
MEMORY_BOUND_KIB = 16 * 1024

# Deadlines, generous for a busy machine: starting a Windows program under
# Wine takes seconds.
_SLOWDOWN = 10.0 if SANITIZED else 1.0
START_TIMEOUT = (90.0 if UNDER_EMULATOR else 20.0) * _SLOWDOWN
TIMEOUT = (60.0 if UNDER_EMULATOR else 20.0) * _SLOWDOWN

# One run of a tool (gamedetect-scan, gamedetect-catalog); Wine may have to start its server
# first.
TOOL_TIMEOUT = 90.0 if UNDER_EMULATOR else 20.0


def run_tool(program, *args, stdin=subprocess.DEVNULL):
    """Runs one of the host tools to its end (through the emulator for the Windows build) and
    returns its `subprocess.CompletedProcess`; skips the test when the tool is not set."""
    if not program:
        raise unittest.SkipTest("the tool under test is not set")
    return subprocess.run(([EMULATOR] if EMULATOR else []) + [program, *args], stdin=stdin,
                          capture_output=True, timeout=TOOL_TIMEOUT)


def _scan_times():
    """"scanAt" and "scanMs" of a "diag" line, where they stand in the agent's key order: one
    after the other, before the key that follows them."""
    at = DIAG_KEYS.index("scanAt")
    assert DIAG_KEYS[at + 1] == "scanMs", DIAG_KEYS
    return re.compile(rb'(?<=,"scanAt":)' + INTEGER_PATTERN + rb',"scanMs":' + INTEGER_PATTERN
                      + rb'(?=,"' + DIAG_KEYS[at + 2].encode() + rb'":)')


_SCAN_TIMES = _scan_times()


class AgentTimeout(AssertionError):
    """The agent did not do what was awaited before the deadline."""


class Agent(AgentProcess):
    """One agent process over pipes (hostkit's AgentProcess), the program and emulator from
    the environment, its whole output kept and every line checked as it arrives.

    stdout_closed: start the agent with a standard output pipe whose reading
    end is already closed, so its first write fails.
    """

    error = AgentTimeout

    def __init__(self, program=None, stdout_closed=False):
        program = program or AGENT
        if not program:
            raise unittest.SkipTest("GAMEDETECT_AGENT is not set")
        self.started_at = time.monotonic()
        super().__init__(program, EMULATOR, timeout=TIMEOUT, keep_output=True,
                         stdout_closed=stdout_closed)
        self._checked = 0  # bytes of output already checked against the schemas
        self._valid_shapes = set()  # valid lines with their scan times masked

    def _output_read(self):
        """Checks the lines completed by the latest output against the schemas. Bytes
        after the last line feed wait for the rest of their line: output cut short
        (a host that closed its end) is never checked."""
        output = self.out.data
        end = output.rfind(b"\n", self._checked) + 1
        if end <= self._checked:
            return
        lines = bytes(output[self._checked : end]).split(b"\n")[:-1]
        self._checked = end
        for line in lines:
            # A flood brings thousands of "diag" lines that differ only in their scan
            # times; one whose times are plain decimal integers below 10^19 (so within 64
            # bits) and whose other bytes equal a line already checked is valid too.
            shape = _SCAN_TIMES.sub(b"#", line)
            if shape not in self._valid_shapes:
                check_output_line(line)
                if len(self._valid_shapes) >= 4096:
                    self._valid_shapes.clear()
                self._valid_shapes.add(shape)

    def prove_still_reading(self, megabytes=16, timeout=None):
        """Sends many ignored lines, far more than pipes buffer.

        The writes complete only while the agent keeps reading its input, which
        it stops doing within one read once it has handled "shutdown" or ended
        its reader. Afterwards the agent must still be running.
        """
        line = b"x" * 4000 + b"\n"
        block = line * (CHUNK_BYTES // len(line) + 1)
        sent = 0
        deadline = self._deadline(timeout)
        while sent < megabytes * 1024 * 1024:
            if not self.send(block, timeout=max(0.0, deadline - time.monotonic())):
                raise AssertionError("the agent closed its input")
            sent += len(block)
        if self.process.poll() is not None:
            raise AssertionError(f"the agent ended with {self.process.returncode}")

    def expect_hello(self, testcase):
        line = self.read_line(START_TIMEOUT)
        if line != HELLO:
            testcase.fail(f"no hello line: {line!r} != {HELLO!r}; {self.start_report()}")

    def start_report(self):
        """How a start that brought no first line went: the exit status (or that the agent
        still runs), the seconds since the start, and what the agent or the emulator said."""
        seconds = time.monotonic() - self.started_at
        try:
            # Its output has ended or the start deadline passed: the status follows soon, if any.
            status = f"ended with {self.wait_exit(timeout=5.0)}"
        except AgentTimeout:
            status = "still running"
        return f"{status} {seconds:.1f} s after its start; standard error {self.stderr()!r}"

    def lines_after_hello(self):
        """Output lines after the first one, once the agent has ended."""
        return self.output().splitlines(keepends=True)[1:]

    def memory_kib(self):
        """Peak (VmHWM) and current (VmRSS) resident memory in KiB, from /proc."""
        with open(f"/proc/{self.pid}/status", encoding="utf-8") as status:
            text = status.read()
        values = dict(re.findall(r"^(VmHWM|VmRSS):\s+(\d+) kB$", text, re.MULTILINE))
        return int(values["VmHWM"]), int(values["VmRSS"])


class AgentTestCase(unittest.TestCase):
    """Starts agents that are always killed when the test ends."""

    def start_agent(self, **kwargs):
        agent = Agent(**kwargs)
        self.addCleanup(agent.kill)
        return agent

    def assertEndsWith(self, agent, code, timeout=None):
        self.assertEqual(agent.wait_exit(timeout), code, agent.stderr())


SCAN = os.environ.get("GAMEDETECT_SCAN", "")


def catalogued_processes(exclude):
    """Native processes, other than the pids in `exclude`, that run under a catalogued name,
    as gamedetect-scan --explain lists them (the product's own answer), with the reason
    where the scan did not take one."""
    if UNDER_EMULATOR or not SCAN:
        return []  # the Windows build sees its own Wine prefix only
    try:
        done = subprocess.run([SCAN, "--explain"], capture_output=True, timeout=TIMEOUT,
                              check=True)
        found = [json.loads(line) for line in done.stdout.splitlines()]
    except (OSError, subprocess.SubprocessError, ValueError):
        return []
    return [f"{f['pid']} {f['executable']}" + ("" if f["taken"] else f" ({f['reason']})")
            for f in found if f["pid"] not in exclude]


class Host:
    """The host's side of one agent with detection on: sends lines, reads the agent's
    messages in order and checks the form of each one. A failure quotes the last lines
    and any catalogued process that the fake games `games` did not start.

    identities: the host has opted in, so every "diag" must carry "identities" (and none
    may while it is False); the test sets it as it sends its "config" lines."""

    def __init__(self, test, agent, games):
        self.test = test
        self.agent = agent
        self.games = games
        self.transcript = []
        self.identities = False

    def note(self):
        lines = "".join(f"  {line!r}\n" for line in self.transcript[-12:])
        text = f"\nlast lines from the agent:\n{lines}"
        foreign = catalogued_processes({g.unix_pid for g in self.games.running()})
        if foreign:
            text += f"other catalogued processes were running: {foreign}\n"
        return text

    def check(self, actual, expected, what):
        if actual != expected:
            self.test.fail(f"{what}: {actual!r} != {expected!r}{self.note()}")

    def send(self, data):
        self.agent.send(data)

    def line(self, timeout=None):
        """The next line, checked to be one whole line in the agent's compact form."""
        line = self.agent.read_line(timeout)
        if line is not None:
            self.transcript.append(line)
        try:
            message = compact_message(line)
        except AssertionError as error:
            self.test.fail(f"{error}{self.note()}")
        return line, message

    def diag(self, timeout=None):
        _, message = self.line(timeout)
        found = diag_errors(message, self.identities)
        if found:
            self.test.fail(f"not the diag line of a scan: {'; '.join(found)}{self.note()}")
        return message

    def scan(self, data=POKE):
        """Sends `data`, which brings one scan, and returns that scan's "diag" line."""
        self.send(data)
        return self.diag()

    def activity(self):
        _, message = self.line()
        self.check(message.get("kind"), "activity", "kind of the next line")
        return message

    def expect_idle(self, diag, sequence):
        self.check({k: diag[k] for k in SESSION_KEYS + ("state", "sequence")},
                   dict.fromkeys(SESSION_KEYS, None) | {"state": "idle", "sequence": sequence},
                   "idle diag")

    def expect_playing(self, diag, game, session_id, first_detected_at, sequence):
        self.check({k: diag[k] for k in SESSION_KEYS + ("state", "sequence")},
                   game | {"localSessionId": session_id, "firstDetectedAt": first_detected_at,
                           "state": "playing", "sequence": sequence},
                   "playing diag")

    def expect_event(self, event, diag):
        """The "activity" line right after `diag`, for `event`, matching that diag (its
        "identities" too, when it has them)."""
        message = self.activity()
        expected = activity_message(event, diag["sequence"], {k: diag[k] for k in SESSION_KEYS},
                                    diag.get("identities"))
        self.check(message, expected, f"{event} line")
        return message

    def finish(self):
        """Ends the agent's input; it must end with 0 and write nothing more."""
        self.agent.close_input()
        self.test.assertEqual(self.agent.wait_exit(), 0, self.agent.stderr())
        rest = []
        while (line := self.agent.read_line()) is not None:
            rest.append(line)
        self.transcript += rest
        self.check(rest, [], "lines after the last expected one")
