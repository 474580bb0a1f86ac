"""The host library end to end: gamedetect-host-driver, a host over the library's C interface,
against the real agent and fake games, natively and (the cross build) as Windows programs
under Wine. The driver prints every event as one JSON line and takes commands on its input,
so a test reads what a host of the library would get, and can kill the host hard.

- Every event kind in a few strong scenarios: a session that survives an agent crash without
  a second "start" and ends with its game; the ways a host ends (give-up with the session
  kept, restarts off, no "hello", a saved session that cannot be handed back).
- The agent ends when its host is killed hard, also when another child of the host inherited
  whatever it could while the agent was being started; the times are printed.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from hostkit.fake_games import FakeGames
from hostkit.pipes import PipeReader

AGENT = os.environ.get("GAMEDETECT_AGENT", "")
DRIVER = os.environ.get("GAMEDETECT_HOST_DRIVER", "")
EMULATOR = os.environ.get("GAMEDETECT_EMULATOR", "")
RUNNER = [EMULATOR] if EMULATOR else []
TIMEOUT = 60.0 if EMULATOR else 20.0
# How long the agent may take to end once its host is gone.
AGENT_END_TIMEOUT_MS = 20000

# The C interface's values (gamedetect_host.h).
STARTING, RUNNING, RESTARTING, STOPPING, EXITED = 1, 2, 3, 4, 5
STARTED, CHANGED, STOPPED, CONTINUED, LOST = 1, 2, 3, 4, 5
STOP_AGENT, STOP_NOT_RESUMED, STOP_AGENT_LOST = 1, 2, 3
EXIT_SHUTDOWN, EXIT_GAVE_UP, EXIT_EXITED = 1, 2, 3
ERR_INVALID_ARGUMENT = -1


def identity(game):
    return {"pid": game.pid, "created": game.created}


def run_driver(*args, timeout=TIMEOUT):
    return subprocess.run(RUNNER + [DRIVER, *args], capture_output=True, timeout=timeout)


def kill_agent(pid):
    """Ends the agent at once, as a crash would."""
    if EMULATOR:
        run_driver("kill", str(pid))
    else:
        os.kill(pid, signal.SIGKILL)


class Watcher:
    """Waits, in a process of the agent's system, for a process to be gone."""

    def __init__(self, test, pid):
        self.process = subprocess.Popen(RUNNER + [DRIVER, "wait-gone", str(pid), str(AGENT_END_TIMEOUT_MS)],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        test.addCleanup(self._end)
        self.reader = PipeReader(self.process.stdout)
        line = self.reader.read_line(time.monotonic() + TIMEOUT)
        test.assertEqual(json.loads(line or b"{}"), {"watching": True})

    def gone_after(self, since):
        """Milliseconds from `since` (time.monotonic()) until the process was seen gone, or None."""
        line = self.reader.read_line(time.monotonic() + AGENT_END_TIMEOUT_MS / 1000 + TIMEOUT)
        seen = time.monotonic()
        result = json.loads(line or b"{}")
        return round((seen - since) * 1000) if result.get("gone") else None

    def _end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=TIMEOUT)
        self.process.stdout.close()


class Host:
    """One run of the driver: its events in order, with deadlines."""

    def __init__(self, test, *options, agent=None, agent_args=()):
        if not DRIVER or not AGENT:
            raise unittest.SkipTest("GAMEDETECT_HOST_DRIVER or GAMEDETECT_AGENT is not set")
        self.test = test
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            RUNNER + [DRIVER, "run", *options, "--", agent or AGENT, *agent_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors)
        self.reader = PipeReader(self.process.stdout)
        self.seen = []
        self.children = []
        test.addCleanup(self.close)
        created = self.expect("created")
        test.assertEqual(created["status"], 0, created)
        self.children = created["children"]

    def next(self, deadline):
        line = self.reader.read_line(deadline)
        if not line:
            return None
        event = json.loads(line)
        self.seen.append(event)
        return event

    def expect(self, kind, timeout=TIMEOUT, **fields):
        """The next event of `kind` with `fields`; the ones before it are returned in
        self.skipped."""
        deadline = time.monotonic() + timeout
        self.skipped = []
        while True:
            event = self.next(deadline)
            if event is None:
                self.test.fail(f"no {kind} event with {fields}; the last events: {self.seen[-12:]}")
            if event["kind"] == kind and all(event.get(k) == v for k, v in fields.items()):
                return event
            self.skipped.append(event)

    def scan_until(self, kind, timeout=TIMEOUT, **fields):
        """Asks for scans until an event of `kind` comes."""
        deadline = time.monotonic() + timeout
        skipped = []
        while time.monotonic() < deadline:
            self.send("scan")
            try:
                return self.expect(kind, timeout=min(2.0, max(0.1, deadline - time.monotonic())), **fields)
            except AssertionError:
                skipped += self.skipped
                if time.monotonic() >= deadline:
                    raise
            finally:
                self.skipped = skipped + self.skipped
        self.test.fail(f"no {kind} event; the last events: {self.seen[-12:]}")

    def send(self, command):
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()

    def kill_hard(self):
        os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=TIMEOUT)

    def close(self):
        if self.process.poll() is None:
            try:
                self.send("quit")
                self.process.stdin.close()
                self.process.wait(timeout=TIMEOUT)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait(timeout=TIMEOUT)
        for pid in self.children:
            if EMULATOR:
                run_driver("kill", str(pid))
            else:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass
        self.errors.close()


def kinds(events):
    return [event["kind"] for event in events]


class SessionEventsTest(unittest.TestCase):
    def setUp(self):
        self.games = FakeGames.from_environment(self)

    def test_a_session_survives_an_agent_crash_and_ends_with_its_game(self):
        cs2 = self.games.start("cs2.exe")
        # Detection switched on by a command, not an option: a restarted agent gets it too.
        host = Host(self, "--initial-delay-ms", "100")
        first_pid = host.expect("state", state=RUNNING, previousState=STARTING)["pid"]
        self.assertGreater(first_pid, 0)
        host.send("detect 1")

        start = host.scan_until("start")
        self.assertEqual(start["session"]["gameId"], "cs2")
        self.assertEqual(start["session"]["identities"], [identity(cs2)])
        self.assertIn("sequence", start)
        host.expect("current", cause=STARTED)
        save = host.expect("save")
        saved = json.loads(save["saved"])
        self.assertEqual(saved["localSessionId"], start["session"]["localSessionId"])
        # Exact over 64 bits: under Wine a FILETIME far above 2^53.
        self.assertEqual(saved["identities"], [identity(cs2)])
        self.assertIn("diag", kinds(host.seen))

        kill_agent(first_pid)
        lost = host.expect("current", cause=LOST)
        self.assertIsNone(lost["session"])
        self.assertEqual(lost["pending"]["localSessionId"], start["session"]["localSessionId"])
        host.expect("state", state=RESTARTING)
        restart = host.expect("restart")
        self.assertNotEqual(restart["pid"], first_pid)
        self.assertEqual((restart["previousPid"], restart["attempt"], restart["resumed"]),
                         (first_pid, 1, True))
        # The library asks for the second scan itself: no command is needed to confirm it.
        continued = host.expect("current", cause=CONTINUED)
        self.assertEqual(continued["session"]["localSessionId"], start["session"]["localSessionId"])
        between = kinds(host.seen[host.seen.index(lost):])
        self.assertNotIn("start", between, "the session went on: no second start")
        self.assertNotIn("save", between, "the saved bytes did not change")
        # Two reports confirm a hand-back: the first alone does not, the second comes with it.
        self.assertEqual(between.count("diag"), 1, "the first report alone does not confirm")
        self.assertEqual(host.next(time.monotonic() + TIMEOUT)["kind"], "diag")

        dota2 = self.games.start("dota2.exe")
        self.games.stop(cs2)
        change = host.scan_until("change")
        self.assertEqual((change["session"]["gameId"], change["previous"]["gameId"]), ("dota2", "cs2"))
        host.expect("current", cause=CHANGED)
        self.assertEqual(json.loads(host.expect("save")["saved"])["gameId"], "dota2")

        self.games.stop(dota2)
        stop = host.scan_until("stop", cause=STOP_AGENT)
        self.assertEqual(stop["previous"]["gameId"], "dota2")
        host.expect("current", cause=STOPPED)
        self.assertEqual(host.expect("save")["saved"], "", "nothing to keep")

        for command in ("sleep 1", "sleep 0", "detect 0"):
            host.send(command)
            self.assertEqual(host.expect("answer", command=command.split()[0])["status"], 0)
        host.send("shutdown 5000")
        host.expect("state", state=STOPPING)
        exit = host.expect("exit", cause=EXIT_SHUTDOWN)
        self.assertIsNone(exit["session"])
        self.assertNotIn("killed", exit["message"])
        host.expect("ended")
        host.send("scan")
        self.assertEqual(host.expect("answer", command="scan")["status"], -4)

    def test_the_ways_a_host_ends(self):
        def gives_up_keeping_the_session(host):
            cs2 = self.games.start("cs2.exe")
            pid = host.expect("state", state=RUNNING)["pid"]
            start = host.scan_until("start")
            kill_agent(pid)
            stop = host.expect("stop", cause=STOP_AGENT_LOST)
            self.assertEqual(stop["previous"]["localSessionId"], start["session"]["localSessionId"])
            exit = host.expect("exit", cause=EXIT_GAVE_UP)
            self.assertIn("gave up after 1 failures", exit["message"])
            self.assertEqual(exit["session"]["identities"], [identity(cs2)])
            self.assertNotIn("", [e.get("saved") for e in host.seen if e["kind"] == "save"],
                             "a session is never forgotten because the agent died")

        def exits_when_restarts_are_off(host):
            pid = host.expect("state", state=RUNNING)["pid"]
            kill_agent(pid)
            exit = host.expect("exit", cause=EXIT_EXITED)
            self.assertNotIn("restart", kinds(host.seen))
            self.assertIn("the agent", exit["message"])

        def exits_when_no_hello_comes(host):
            pid = host.expect("state", state=STARTING)["pid"]
            exit = host.expect("exit", cause=EXIT_EXITED)
            self.assertIn('no "hello" within 700 ms', exit["message"])
            watcher = Watcher(self, pid)
            self.assertIsNotNone(watcher.gone_after(time.monotonic()), "the silent program was killed")

        def sees_the_end_of_an_agent_whose_output_outlives_it(host):
            # A child of the agent holds its output open: the end comes from the process.
            started = time.monotonic()
            host.expect("state", state=RUNNING)
            exit = host.expect("exit", cause=EXIT_EXITED)
            self.assertEqual(exit.get("exitCode"), 3, exit)
            self.assertLess(time.monotonic() - started, 10, "not held up by the child's 15 s")

        def says_why_a_saved_session_is_not_handed_back(host):
            error = host.expect("error", errorCode=ERR_INVALID_ARGUMENT)
            self.assertIn("no identities", error["message"])
            host.expect("current", cause=STOPPED)
            self.assertEqual(host.expect("save")["saved"], "")
            host.send("shutdown 0")
            host.expect("exit", cause=EXIT_SHUTDOWN)

        saved = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        self.addCleanup(os.unlink, saved.name)
        saved.write('{"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":1}')
        saved.close()
        cases = [
            ("gives up, keeping the session", ["--detect", "--max-failures", "1"], {}, gives_up_keeping_the_session),
            ("restarts off", ["--no-restart"], {}, exits_when_restarts_are_off),
            ("no hello", ["--hello-ms", "700"], {"agent": DRIVER, "agent_args": ["linger", "60000"]},
             exits_when_no_hello_comes),
            ("an agent whose output outlives it", ["--no-restart"],
             {"agent": DRIVER, "agent_args": ["leaky-agent"]}, sees_the_end_of_an_agent_whose_output_outlives_it),
            ("a saved session without identities", ["--saved", saved.name], {},
             says_why_a_saved_session_is_not_handed_back),
        ]
        for name, options, agent, steps in cases:
            with self.subTest(name):
                steps(Host(self, *options, **agent))
                for game in self.games.running():
                    self.games.stop(game)


class HostKilledTest(unittest.TestCase):
    def test_the_agent_ends_when_its_host_is_killed_hard(self):
        cases = [
            ("the host killed hard", []),
            ("another child inherited what it could during the spawn window", ["--inheriting-children", "5"]),
        ]
        if EMULATOR:
            cases += [
                ("no job, the host killed hard", ["--no-job"]),
                ("no job, another child inherited during the spawn window",
                 ["--no-job", "--inheriting-children", "5"]),
            ]
        for name, options in cases:
            with self.subTest(name):
                host = Host(self, *options)
                pid = host.expect("state", state=RUNNING)["pid"]
                if "--inheriting-children" in options:
                    self.assertGreaterEqual(len(host.children), 5)
                watcher = Watcher(self, pid)
                killed_at = time.monotonic()
                host.kill_hard()
                ended_ms = watcher.gone_after(killed_at)
                sys.stderr.write(f"{name}: the agent ended {ended_ms} ms after its host was killed\n")
                self.assertIsNotNone(ended_ms, f"{name}: the agent still runs")


if __name__ == "__main__":
    unittest.main()
