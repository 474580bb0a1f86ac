"""Detection end to end: the agent over pipes, fake games under catalogued names, and the
"diag" and "activity" lines that its scans bring.

While detection is on and the agent is awake, every line the host sends brings one scan at
once, so a test steps through scans by sending lines and reading the one "diag" line (and
the "activity" line, if any) of each. Fake games are started before the agent, or while it
sleeps: a Windows one takes a while to start under Wine, and no timed scan may slip in
meanwhile. Waking the agent brings the next scan.

The agent sees every process of the machine (natively) or of its Wine prefix. A catalogued
program that another test leaves running natively changes what is detected; failures list
such programs.
"""

import json
import os
import re
import time
import unittest

from agent_harness import UNDER_EMULATOR, AgentTestCase
from fake_games import FakeGames

DETECT_ON = b'{"kind":"config","detect":true}\n'
# An empty line is ignored, but like every received line it brings a scan.
POKE = b"\n"
SLEEP = b'{"kind":"sleep","asleep":true}\n'
WAKE = b'{"kind":"sleep","asleep":false}\n'

CS2 = {"gameId": "cs2", "displayName": "Counter-Strike 2"}
DOTA2 = {"gameId": "dota2", "displayName": "Dota 2"}

DIAG_KEYS = {
    "displayName", "error", "firstDetectedAt", "gameId", "kind", "localSessionId",
    "scanAt", "scanMs", "sequence", "state", "v",
}
SESSION_KEYS = ("gameId", "displayName", "localSessionId", "firstDetectedAt")

CATALOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "lib",
                       "games.json")


def resume_line(game_id, session_id, first_detected_at, identities):
    """A "config" line that switches detection on and hands back a session."""
    resume = {
        "gameId": game_id,
        "localSessionId": session_id,
        "firstDetectedAt": first_detected_at,
        "identities": [{"pid": pid, "created": created} for pid, created in identities],
    }
    return json.dumps({"kind": "config", "detect": True, "resume": resume}).encode() + b"\n"


def compact(message):
    """The agent's line form of `message`: keys in byte order, no spaces, non-ASCII and "/"
    unescaped, control characters as short escapes or lowercase \\u00xx."""
    return json.dumps(message, sort_keys=True, ensure_ascii=False,
                      separators=(",", ":")).encode() + b"\n"


def catalogued_processes(exclude):
    """Native processes, other than the pids in `exclude`, that run under a catalogued name."""
    if UNDER_EMULATOR:
        return []  # the Windows build sees its own Wine prefix only
    try:
        with open(CATALOG, encoding="utf-8") as catalog:
            names = {n.lower() for g in json.load(catalog)["games"] for n in g["executableNames"]}
    except (OSError, ValueError, KeyError):
        return []
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in exclude:
            continue
        try:
            with open(f"/proc/{entry}/comm", encoding="utf-8", errors="replace") as comm:
                name = comm.read().strip()
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                argv0 = cmdline.read().split(b"\0")[0].decode("utf-8", "replace")
        except OSError:
            continue
        # comm is cut to 15 bytes; argv[0] names the whole program.
        base = re.split(r"[\\/]", argv0)[-1]
        if base.startswith(name):
            name = base
        name = name.lower()
        if name in names or name + ".exe" in names:
            found.append(f"{entry} {name}")
    return found


class Host:
    """The host's side of one agent: sends lines, reads the agent's messages in order and
    checks the form of each one."""

    def __init__(self, test, agent, games):
        self.test = test
        self.agent = agent
        self.games = games
        self.transcript = []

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
        if line is None or not line.endswith(b"\n"):
            self.test.fail(f"no whole line but {line!r}{self.note()}")
        self.transcript.append(line)
        try:
            message = json.loads(line)
        except ValueError:
            self.test.fail(f"not JSON: {line!r}{self.note()}")
        self.check(line, compact(message), "line form")
        return line, message

    def diag(self, timeout=None):
        _, message = self.line(timeout)
        self.check(message.get("kind"), "diag", "kind of the next line")
        self.check(set(message), DIAG_KEYS, "keys of diag")
        self.check((message["error"], message["v"]), (None, 1), "error and v of diag")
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
        """The "activity" line right after `diag`, for `event`, matching that diag."""
        message = self.activity()
        expected = {"event": event, "kind": "activity", "sequence": diag["sequence"], "v": 1}
        if event != "stop":
            expected |= {k: diag[k] for k in SESSION_KEYS}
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


class DetectionTestCase(AgentTestCase):
    def setUp(self):
        self.games = FakeGames.from_environment(self)

    def start_host(self):
        agent = self.start_agent()
        agent.expect_hello(self)
        return Host(self, agent, self.games)


class GameLifetimeTest(DetectionTestCase):
    def test_started_game_is_reported_at_the_second_scan_and_stopped_at_the_second_miss(self):
        cs2 = self.games.start("cs2.exe")
        host = self.start_host()

        first = host.scan(DETECT_ON)
        host.expect_idle(first, sequence=0)
        session = f"cs2-{first['scanAt']}"

        second = host.scan()
        host.expect_playing(second, CS2, session, first["scanAt"], sequence=1)
        self.assertGreaterEqual(second["scanAt"], first["scanAt"])
        host.expect_event("start", second)

        # Still there: the diag alone (scan() fails on any line but a diag).
        host.expect_playing(host.scan(), CS2, session, first["scanAt"], sequence=1)

        self.games.stop(cs2)
        # One scan without the game is survived.
        host.expect_playing(host.scan(), CS2, session, first["scanAt"], sequence=1)
        gone = host.scan()
        host.expect_idle(gone, sequence=2)
        host.expect_event("stop", gone)
        host.expect_idle(host.scan(), sequence=2)
        host.finish()

    def test_process_replaced_between_scans_is_a_new_session(self):
        cs2 = self.games.start("cs2.exe")
        host = self.start_host()
        first = host.scan(DETECT_ON)
        host.expect_event("start", host.scan())

        # Replaced while the agent sleeps, so that the next scan is the one after the wake.
        host.send(SLEEP)
        self.games.stop(cs2)
        self.games.start("cs2.exe")
        replaced = host.scan(WAKE)
        host.expect_idle(replaced, sequence=2)
        host.expect_event("stop", replaced)

        again = host.scan()
        session = f"cs2-{replaced['scanAt']}"
        self.assertNotEqual(session, f"cs2-{first['scanAt']}")
        host.expect_playing(again, CS2, session, replaced["scanAt"], sequence=3)
        host.expect_event("start", again)
        host.finish()

    def test_two_games_confirmed_together_the_smaller_id_wins_until_it_ends(self):
        self.games.start("dota2.exe")
        cs2 = self.games.start("cs2.exe")
        host = self.start_host()
        first = host.scan(DETECT_ON)
        host.expect_idle(first, sequence=0)

        both = host.scan()
        host.expect_playing(both, CS2, f"cs2-{first['scanAt']}", first["scanAt"], sequence=1)
        host.expect_event("start", both)

        self.games.stop(cs2)
        host.expect_playing(host.scan(), CS2, f"cs2-{first['scanAt']}", first["scanAt"],
                            sequence=1)
        # dota2 has been tracked since the first scan and keeps that session.
        changed = host.scan()
        host.expect_playing(changed, DOTA2, f"dota2-{first['scanAt']}", first["scanAt"],
                            sequence=2)
        host.expect_event("change", changed)
        host.finish()


class ResumeTest(DetectionTestCase):
    def test_resume_with_the_running_identity_continues_without_start(self):
        cs2 = self.games.start("cs2.exe")
        host = self.start_host()
        # The line that hands the session back brings the scan that continues it; one of
        # the identities handed back is enough.
        resumed = host.scan(resume_line("cs2", "host-session-41", 1700000000000,
                                        [(cs2.pid + 1, cs2.created), cs2.identity()]))
        host.expect_playing(resumed, CS2, "host-session-41", 1700000000000, sequence=0)
        for _ in range(2):
            host.expect_playing(host.scan(), CS2, "host-session-41", 1700000000000, sequence=0)
        host.finish()

    def test_resume_with_a_reused_pid_stops_then_starts_a_scan_made_session(self):
        cs2 = self.games.start("cs2.exe")
        host = self.start_host()
        first = host.scan(resume_line("cs2", "host-session-41", 1700000000000,
                                      [(cs2.pid, cs2.created + 1)]))
        host.expect_idle(first, sequence=1)
        host.expect_event("stop", first)

        second = host.scan()
        host.expect_playing(second, CS2, f"cs2-{first['scanAt']}", first["scanAt"], sequence=2)
        host.expect_event("start", second)
        host.finish()

    def test_host_identifier_comes_back_escaped_on_one_line(self):
        session = 'say "hi" \\ C:\\Games\\\x00\x01\x1f\b\f\r\n\tend/\x7f é€😀'
        escaped = (b'"say \\"hi\\" \\\\ C:\\\\Games\\\\\\u0000\\u0001\\u001f\\b\\f\\r\\n\\tend/'
                   + b"\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + b'"')
        cs2 = self.games.start("cs2.exe")
        host = self.start_host()
        # Sent with every non-ASCII character as a \u escape (a surrogate pair for the emoji).
        host.send(resume_line("cs2", session, 7, [cs2.identity()]))
        line = host.agent.read_line()
        times = re.search(rb',"scanAt":(\d+),"scanMs":(\d+),', line or b"")
        self.assertIsNotNone(times, line)
        expected = (b'{"displayName":"Counter-Strike 2","error":null,"firstDetectedAt":7,'
                    b'"gameId":"cs2","kind":"diag","localSessionId":' + escaped
                    + b',"scanAt":' + times[1] + b',"scanMs":' + times[2]
                    + b',"sequence":0,"state":"playing","v":1}\n')
        self.assertEqual(line, expected)
        self.assertEqual(json.loads(line)["localSessionId"], session)
        host.finish()


class ScanCadenceTest(DetectionTestCase):
    def test_lines_while_asleep_bring_no_scan_and_waking_brings_one(self):
        host = self.start_host()
        host.scan(DETECT_ON)
        # Malformed, ignored and "config" lines alike: no scan while asleep.
        host.send(SLEEP + POKE + b"not json\n" + DETECT_ON)
        woken = host.scan(WAKE)
        host.expect_idle(woken, sequence=0)
        # A diag from any line before the wake would be left over here.
        host.finish()

    def test_each_of_three_malformed_lines_brings_a_scan(self):
        host = self.start_host()
        previous = host.scan(DETECT_ON)
        host.send(b'not json\n{"kind":"Sleep","asleep":true}\n{"kind":"config","detect":true}{}\n')
        for _ in range(3):
            diag = host.diag()
            self.assertGreaterEqual(diag["scanAt"], previous["scanAt"])
            previous = diag
        host.finish()

    def test_idle_scans_follow_ten_seconds_apart(self):
        host = self.start_host()
        first = host.scan(DETECT_ON)
        read_at = time.monotonic()
        # No line is sent: only the cadence brings the next scan.
        second = host.diag(timeout=30.0)
        waited = time.monotonic() - read_at
        self.assertTrue(9.0 <= waited <= 13.0, f"next idle scan after {waited:.2f} s{host.note()}")
        self.assertTrue(9000 <= second["scanAt"] - first["scanAt"] <= 13000,
                        f"scanAt {first['scanAt']} then {second['scanAt']}")
        host.finish()


if __name__ == "__main__":
    unittest.main()
