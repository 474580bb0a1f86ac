"""Tests an example host (the C++ one natively or under Wine, the C# one under Mono) with the real
agent and a fake game: one session survives a killed agent, then the host killed hard (its
agent ends with it) and started again with the session file it kept.

The example prints one line per event ("start GAME \"NAME\" ID PID/CREATED", "current CAUSE ...",
"save N bytes", "restart pid P after Q attempt N resumed", "exit REASON ..."), asks for a scan
at each "scan" line on its input and shuts the agent down when its input ends.

CTest sets GAMEDETECT_EXAMPLE_HOST (the command that runs the example, as a JSON list),
GAMEDETECT_AGENT, GAMEDETECT_FAKEGAME and GAMEDETECT_EMULATOR (Wine when the example and the
agent are Windows programs); tests/support is on PYTHONPATH.
"""

import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

from hostkit.fake_games import FakeGames
from hostkit.pipes import PipeReader

EMULATOR = os.environ.get("GAMEDETECT_EMULATOR", "")
STEP_S = 120.0 if EMULATOR else 30.0  # Wine is slow to start programs
SCAN_PUMP_S = 0.5


def for_the_example(path):
    """A path as the example reads it: a Windows program under Wine sees / as drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\") if EMULATOR else path


def agent_processes(host_pid, agent):
    """The running agents of this test: natively the children of the host started from
    `agent`; under Wine (whose processes descend from its server) those started from the
    agent's path, which lies in this build's folder."""
    found = []
    wanted = os.path.realpath(agent)
    windows_name = for_the_example(wanted).lower().encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if EMULATOR:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
                # The program's own name only: the host names the agent among its arguments.
                if words[0].lower() == windows_name or words[0] == wanted.encode():
                    found.append(int(entry))
                continue
            with open(f"/proc/{entry}/stat", "rb") as f:
                parent = int(f.read().rsplit(b")", 1)[1].split()[1])
            if parent == host_pid and os.path.realpath(os.readlink(f"/proc/{entry}/exe")) == wanted:
                found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] == b"Z"
    except OSError:
        return True


class ExampleHost:
    """One run of the example host, its lines read with deadlines."""

    def __init__(self, test, session_file):
        command = json.loads(os.environ["GAMEDETECT_EXAMPLE_HOST"])
        agent = for_the_example(os.environ["GAMEDETECT_AGENT"])
        env = dict(os.environ, WINEDEBUG=os.environ.get("WINEDEBUG", "-all"))
        self.process = subprocess.Popen(command + [for_the_example(session_file), agent],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        test.addCleanup(self.end)
        self.test = test
        self.reader = PipeReader(self.process.stdout, keep=True)
        self.lines = []

    def wait(self, pattern):
        """The first line from here on that matches `pattern`, asking for scans meanwhile."""
        deadline = time.monotonic() + STEP_S
        next_scan = 0.0
        while time.monotonic() < deadline:
            line = self.reader.take_line()
            if line is not None:
                text = line.decode("utf-8", "replace").rstrip("\r\n")
                self.lines.append(text)
                found = re.match(pattern, text)
                if found:
                    return found
                continue
            if self.reader.at_end:
                break
            if time.monotonic() >= next_scan:
                self.say(b"scan\n")
                next_scan = time.monotonic() + SCAN_PUMP_S
            if self.reader.wait(min(deadline, next_scan)):
                self.reader.read_chunk()
        self.test.fail(f"no line like {pattern!r} within {STEP_S} s; it printed:\n"
                       + "\n".join(self.lines))

    def say(self, data):
        try:
            self.process.stdin.write(data)
            self.process.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(STEP_S)
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except BrokenPipeError:
                pass


class ExampleHostTest(unittest.TestCase):
    def assert_second_report(self, lines):
        """A hand-back is confirmed by the agent's second report: a line's own "diag" comes
        after what it brings, so the first report's "diag" precedes the "continued"."""
        self.assertTrue([l for l in lines[:-1] if l.startswith("diag ")],
                        "continued at the first report:\n" + "\n".join(lines))

    def wait_until(self, what, condition):
        deadline = time.monotonic() + STEP_S
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def test_session_survives_an_agent_crash_and_a_host_killed_and_restarted(self):
        agent = os.environ["GAMEDETECT_AGENT"]
        game = FakeGames.from_environment(self).start("cs2.exe")
        folder = tempfile.TemporaryDirectory(prefix="gamedetect-example-")
        self.addCleanup(folder.cleanup)
        session_file = os.path.join(folder.name, "session.bin")

        host = ExampleHost(self, session_file)
        start = host.wait(r'start cs2 "Counter-Strike 2" (\S+) (\d+)/(\d+)$')
        session_id = start.group(1)
        # The identity exactly as the game reports itself: a FILETIME under Wine, above 2^53.
        self.assertEqual((int(start.group(2)), int(start.group(3))), (game.pid, game.created))
        host.wait(r"save [1-9]\d* bytes$")
        self.assertTrue(os.path.exists(session_file))

        self.wait_until("the agent runs", lambda: agent_processes(host.process.pid, agent))
        [first] = agent_processes(host.process.pid, agent)
        os.kill(first, signal.SIGKILL)
        host.wait(r"restart pid \d+ after \d+ attempt 1 resumed$")
        since = len(host.lines)
        host.wait(rf'current continued cs2 "Counter-Strike 2" {re.escape(session_id)} ')
        self.assert_second_report(host.lines[since:])
        self.wait_until("the new agent runs", lambda: [
            pid for pid in agent_processes(host.process.pid, agent) if pid != first])
        [second] = [p for p in agent_processes(host.process.pid, agent) if p != first]

        # The host dies without a word: its agent ends with it, the file stays.
        os.kill(host.process.pid, signal.SIGKILL)
        host.end()
        self.wait_until("the agent ends with its host", lambda: gone(second))
        self.assertEqual([l for l in host.lines if l.startswith(("start", "stop"))],
                         [start.group(0)])

        again = ExampleHost(self, session_file)
        again.wait(rf'current continued cs2 "Counter-Strike 2" {re.escape(session_id)} ')
        self.assert_second_report(again.lines)
        again.process.stdin.close()
        again.wait(r"exit shutdown")
        self.assertEqual(again.process.wait(STEP_S), 0)
        self.assertEqual([l for l in again.lines if l.startswith(("start", "stop"))], [])
        self.assertTrue(os.path.exists(session_file), "the session file is kept at a shutdown")


if __name__ == "__main__":
    unittest.main()
