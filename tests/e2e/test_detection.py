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
import time
import unittest

from agent_harness import AgentTestCase, Host
from hostkit.fake_games import FakeGames
from hostkit.protocol import (CS2, DETECT_ON, DOTA2, POKE, SLEEP, WAKE, diag_message, message_line,
                              resume_line)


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
        self.assertIsNotNone(line)
        message = json.loads(line)
        expected = diag_message(CS2 | {"localSessionId": session, "firstDetectedAt": 7},
                                sequence=0, scan_at=message["scanAt"], scan_ms=message["scanMs"])
        self.assertEqual(line, message_line(expected))
        self.assertIn(b',"localSessionId":' + escaped + b',', line)
        host.finish()


# An agent whose catalog (path_catalog.json) has two games that share launcher.exe, told apart
# by the folders they run from.
PATH_CATALOG_AGENT = os.environ.get("GAMEDETECT_PATH_CATALOG_AGENT", "")
QUEST = {"gameId": "nimbus-quest", "displayName": "Nimbus Quest"}
TACTICS = {"gameId": "nimbus-tactics", "displayName": "Nimbus Tactics"}


class SharedNameTest(DetectionTestCase):
    def starters(self):
        """How a game is started: as the agent's own kind, and a Windows game under Wine for the
        native agent."""
        found = [("own kind", self.games.start)]
        if not self.games.windows_build and self.games.can_start_under_wine():
            found.append(("under Wine", self.games.start_under_wine))
        return found

    @staticmethod
    def scan_while_current(host, game_id, timeout=30.0):
        """The first diag whose game is not `game_id`, or the last one before the deadline."""
        deadline = time.monotonic() + timeout
        diag = host.scan()
        while diag["gameId"] == game_id and time.monotonic() < deadline:
            diag = host.scan()
        return diag

    def test_one_name_in_two_folders_is_two_games(self):
        if not PATH_CATALOG_AGENT:
            self.skipTest("GAMEDETECT_PATH_CATALOG_AGENT is not set")
        for how, start in self.starters():
            with self.subTest(how):
                quest = start("launcher.exe", folder="Nimbus/Quest")
                tactics = start("launcher.exe", folder="Nimbus/Tactics")
                # A third copy in a folder neither game names belongs to neither.
                stranger = start("launcher.exe", folder="Nimbus/Other")
                agent = self.start_agent(program=PATH_CATALOG_AGENT)
                agent.expect_hello(self)
                host = Host(self, agent, self.games)
                first = host.scan(DETECT_ON)
                host.expect_idle(first, sequence=0)
                # Both are tracked from the first scan; the smaller gameId is reported.
                both = host.scan()
                host.expect_playing(both, QUEST, f"nimbus-quest-{first['scanAt']}",
                                    first["scanAt"], sequence=1)
                host.expect_event("start", both)
                # A Windows program may outlive its kill by a moment: scans are stepped until
                # the agent no longer sees it (one scan without it is survived).
                self.games.stop(quest)
                changed = self.scan_while_current(host, "nimbus-quest")
                host.expect_playing(changed, TACTICS, f"nimbus-tactics-{first['scanAt']}",
                                    first["scanAt"], sequence=2)
                host.expect_event("change", changed)
                self.games.stop(tactics)
                gone = self.scan_while_current(host, "nimbus-tactics")
                host.expect_idle(gone, sequence=3)
                host.expect_event("stop", gone)
                host.finish()
                self.games.stop(stranger)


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
