"""Identities on the wire, end to end: a host that opts in ("config" with "identities"
true) reads the processes of the current session from "diag" and from "start" and
"change", and a resume built from the last reported line continues the session in a new
agent. A host that does not opt in gets the lines it always got.

As in test_detection, every line the host sends brings one scan, fake games are started
before the agent or while it sleeps, and the Windows build runs under Wine, where
"created" is a FILETIME far above 2^53.
"""

import json
import unittest

from agent_harness import AgentTestCase, Host
from hostkit.fake_games import FakeGames
from hostkit.protocol import (ACTIVITY_KEYS, CS2, DETECT_ON, DIAG_KEYS, DOTA2, IDENTITIES_ON,
                              MAX_LINE_BYTES, MAX_REPORTED_IDENTITIES, SLEEP, WAKE,
                              resume_command, resume_from_report)


def identity(game):
    """A fake game's identity in the agent's form."""
    return {"created": game.created, "pid": game.pid}


def longest_running_first(games):
    return sorted((identity(game) for game in games), key=lambda i: (i["created"], i["pid"]))


class IdentitiesTest(AgentTestCase):
    def setUp(self):
        self.games = FakeGames.from_environment(self)

    def start_host(self, identities=True):
        agent = self.start_agent()
        agent.expect_hello(self)
        host = Host(self, agent, self.games)
        host.identities = identities
        return host

    def start_session(self, host):
        """Two scans opted in: idle with [], then "playing" and its "start"; returns the
        "start" line."""
        first = host.scan(IDENTITIES_ON)
        host.expect_idle(first, sequence=0)
        host.check(first["identities"], [], "identities while idle")
        second = host.scan()
        host.expect_playing(second, CS2, f"cs2-{first['scanAt']}", first["scanAt"], sequence=1)
        return host.expect_event("start", second)

    def test_start_and_diag_carry_exactly_the_games_own_identity(self):
        cs2 = self.games.start("cs2.exe")
        if self.games.windows_build:
            self.assertGreater(cs2.created, 2**53, "a FILETIME, beyond a double's integers")
        host = self.start_host()
        start = self.start_session(host)
        host.check(start["identities"], [identity(cs2)], "identities of the start")
        host.check(host.scan()["identities"], [identity(cs2)], "identities of the next diag")
        host.finish()

    def test_resume_from_the_reported_line_continues_until_the_game_is_restarted(self):
        cs2 = self.games.start("cs2.exe")
        host = self.start_host()
        start = self.start_session(host)
        host.agent.kill()  # no "shutdown": the agent dies with the session current

        host = self.start_host()
        resumed = host.scan(resume_from_report(start))
        host.expect_playing(resumed, CS2, start["localSessionId"], start["firstDetectedAt"],
                            sequence=0)
        host.check(resumed["identities"], [identity(cs2)], "identities after the resume")

        # The game restarted between two scans: none of the session's processes is left.
        host.send(SLEEP)
        self.games.stop(cs2)
        again = self.games.start("cs2.exe")
        replaced = host.scan(WAKE)
        host.expect_idle(replaced, sequence=1)
        host.expect_event("stop", replaced)
        new = host.scan()
        host.expect_playing(new, CS2, f"cs2-{replaced['scanAt']}", replaced["scanAt"],
                            sequence=2)
        host.check(new["identities"], [identity(again)], "identities of the new session")
        host.expect_event("start", new)
        host.finish()

    def test_forty_processes_report_sixteen_and_their_resume_fits_one_line(self):
        cs2 = [self.games.start("cs2.exe") for _ in range(40)]
        expected = longest_running_first(cs2)[:MAX_REPORTED_IDENTITIES]
        host = self.start_host()
        start = self.start_session(host)
        host.check(start["identities"], expected, "the first sixteen identities")
        line = resume_from_report(start)
        self.assertLessEqual(len(line) - 1, MAX_LINE_BYTES, line)
        host.agent.kill()

        host = self.start_host()
        resumed = host.scan(line)
        host.expect_playing(resumed, CS2, start["localSessionId"], start["firstDetectedAt"],
                            sequence=0)
        host.check(resumed["identities"], expected, "identities after the resume")
        host.finish()

    def test_sixteen_of_the_largest_identities_fit_while_the_ids_take_3150_bytes(self):
        # The reference's bound: the longest values of every number, and "gameId" and
        # "localSessionId" of 3,150 bytes together, make a line of exactly 4,096 bytes.
        largest = [{"created": 2**64 - 1 - n, "pid": 2**32 - 1 - n}
                   for n in range(MAX_REPORTED_IDENTITIES)]

        def resume(ids_bytes):
            return resume_from_report({"gameId": "g" * 100,
                                       "localSessionId": "s" * (ids_bytes - 100),
                                       "firstDetectedAt": 2**64 - 1, "identities": largest})

        too_long, longest = resume(3151), resume(3150)
        self.assertEqual((len(too_long), len(longest)), (MAX_LINE_BYTES + 2, MAX_LINE_BYTES + 1))
        host = self.start_host()
        # The longer line is dropped whole and brings no scan; the other one is taken (its
        # opt-in shows), and its scan is the only one.
        host.send(too_long)
        host.check(host.scan(longest)["identities"], [], "identities of a game not catalogued")
        host.finish()

    def test_a_resume_over_the_current_session_moves_it_without_a_line(self):
        self.games.start("cs2.exe")
        dota2 = self.games.start("dota2.exe")
        host = self.start_host()
        self.start_session(host)
        # dota2 was confirmed with cs2; cs2, the smaller id, is current. Handing dota2
        # back makes it current at once: no "change", and "sequence" stays 1.
        resume = resume_command("dota2", "host-dota2", 5, [dota2.identity()])
        moved = host.scan(json.dumps(resume | {"identities": True}).encode() + b"\n")
        host.expect_playing(moved, DOTA2, "host-dota2", 5, sequence=1)
        host.check(moved["identities"], [identity(dota2)], "identities of the resumed game")
        host.expect_playing(host.scan(), DOTA2, "host-dota2", 5, sequence=1)
        # Handed back again under another id: the id changes, still without a line.
        resume["resume"]["localSessionId"] = "host-dota2-again"
        again = host.scan(json.dumps(resume | {"identities": True}).encode() + b"\n")
        host.expect_playing(again, DOTA2, "host-dota2-again", 5, sequence=1)
        host.finish()

    def test_not_opted_in_the_lines_are_as_before(self):
        self.games.start("cs2.exe")
        host = self.start_host(identities=False)
        # Each line switches the opt-in off, or leaves it off: "identities" counts only
        # as the boolean true, and every "config" sets it.
        not_opting_in = [
            b'{"kind":"config","detect":true,"identities":1}\n',
            b'{"kind":"config","detect":true,"identities":"true"}\n',
            b'{"kind":"config","detect":true,"identities":false}\n',
            DETECT_ON,
            b'{"kind":"config","detect":true,"resume":{"identities":true}}\n',
        ]
        for index, line in enumerate(not_opting_in):
            diag = host.scan(line)
            host.check(tuple(sorted(diag)), DIAG_KEYS, f"keys of the diag after {line!r}")
            if index == 1:
                start = host.expect_event("start", diag)
                host.check(tuple(sorted(start)), ACTIVITY_KEYS, "keys of the start")
            if index == 2:
                host.identities = True
                host.check(len(host.scan(IDENTITIES_ON)["identities"]), 1, "opted in again")
                host.identities = False
        host.finish()


if __name__ == "__main__":
    unittest.main()
