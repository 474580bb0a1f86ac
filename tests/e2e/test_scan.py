"""End-to-end tests of process scanning: real scans of real processes.

A probe program (GAMEDETECT_SCAN_PROBE) runs one scan with the embedded catalog for each
line it reads and answers with one JSON line. Fake games (see hostkit.fake_games) are started
under catalogued names; the tests poll the probe until what they expect shows up, or fail
at a deadline. Natively the probe is the Linux build; in the cross build it is the .exe,
run by the emulator in the same Wine prefix as the fake games.
"""

import json
import os
import signal
import subprocess
import time
import unittest

from hostkit.fake_games import FakeGames
from hostkit.pipes import PipeReader
from linux_identity import linux_identity

PROBE_START_TIMEOUT_S = 60.0
SCAN_TIMEOUT_S = 10.0
SEEN_TIMEOUT_S = 30.0


class Probe:
    """The scan probe, one scan per request."""

    def __init__(self, test):
        emulator = os.environ.get("GAMEDETECT_EMULATOR", "")
        command = ([emulator] if emulator else []) + [os.environ["GAMEDETECT_SCAN_PROBE"]]
        self._process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        self._lines = PipeReader(self._process.stdout)
        self._started = False
        test.addCleanup(self._close)

    def scan(self) -> dict:
        self._process.stdin.write(b"\n")
        self._process.stdin.flush()
        # The first scan waits for the program (and Wine) to start.
        timeout = SCAN_TIMEOUT_S if self._started else PROBE_START_TIMEOUT_S
        line = self._lines.read_line(time.monotonic() + timeout)
        if not line.endswith(b"\n"):
            raise AssertionError(f"no scan from the probe within {timeout} s: {line!r}")
        self._started = True
        return json.loads(line)

    def open_handles(self) -> dict:
        """The handles (file descriptors on Linux) the probe holds open between scans, counted
        as the system reports them and as its handle table lists them (Windows)."""
        self._process.stdin.write(b"handles\n")
        self._process.stdin.flush()
        line = self._lines.read_line(time.monotonic() + SCAN_TIMEOUT_S)
        if not line.endswith(b"\n"):
            raise AssertionError(f"no handle count from the probe within {SCAN_TIMEOUT_S} s")
        counts = json.loads(line)["handles"]
        # Wine reports 0 handles whatever is open; at least one count must be real.
        if not any(isinstance(n, int) and n > 0 for n in counts.values()):
            raise AssertionError(f"the probe cannot count its handles: {line!r}")
        return counts

    def scan_until(self, accept, timeout=SEEN_TIMEOUT_S) -> dict:
        """Scans until `accept(snapshot)` holds; fails with the last snapshot at the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            result = self.scan()
            if result["ok"] and accept(result):
                return result
            if time.monotonic() > deadline:
                raise AssertionError(f"not seen within {timeout} s; last scan: {result}")
            time.sleep(0.1)

    def _close(self):
        self._process.stdin.close()
        try:
            self._process.wait(timeout=PROBE_START_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process.stdout.close()


def identities(result, game_id=None):
    """The (pid, created) pairs of the candidates, of one game or all."""
    return [
        (c["pid"], c["created"])
        for c in result["candidates"]
        if game_id is None or c["gameId"] == game_id
    ]


def games_of(result, pids):
    """pid -> gameId for the candidates whose pid is one of `pids`."""
    return {c["pid"]: c["gameId"] for c in result["candidates"] if c["pid"] in pids}


class ScanTest(unittest.TestCase):
    def setUp(self):
        self.games = FakeGames.from_environment(self)
        self.probe = Probe(self)

    def test_no_game_running_is_an_empty_snapshot(self):
        result = self.probe.scan()
        self.assertEqual(result, {"candidates": [], "foregroundPid": None, "ok": True})

    def test_short_long_and_mixed_case_names_find_their_games(self):
        started = {
            "cs2": self.games.start("CS2.exe"),
            # Longer than the 15 bytes Linux keeps of a process name.
            "valorant": self.games.start("VALORANT-Win64-Shipping.EXE"),
            "league-of-legends": self.games.start("League of Legends.exe"),
            "fortnite": self.games.start("FortniteClient-Win64-Shipping.exe"),
        }
        stranger = self.games.start("notagame.exe")
        pids = {game.pid for game in started.values()} | {stranger.pid}

        result = self.probe.scan_until(lambda r: len(games_of(r, pids)) >= len(started))
        self.assertEqual(games_of(result, pids), {g.pid: gid for gid, g in started.items()})
        for game_id, game in started.items():
            self.assertEqual(identities(result, game_id), [game.identity()], game_id)
        # Several games: the foreground owner when the system has one (never on Linux).
        if self.games.windows_build:
            self.assertIsInstance(result["foregroundPid"], (int, type(None)))
        else:
            self.assertIsNone(result["foregroundPid"])

    def test_three_processes_of_one_game_are_three_candidates(self):
        trio = [self.games.start("dota2.exe") for _ in range(3)]
        expected = sorted(game.identity() for game in trio)

        result = self.probe.scan_until(lambda r: len(identities(r, "dota2")) == 3)
        self.assertEqual(sorted(identities(result, "dota2")), expected)
        self.assertEqual(len({pid for pid, _ in expected}), 3)
        # One distinct game: the foreground is never asked for.
        self.assertIsNone(result["foregroundPid"])

    def test_identity_is_stable_until_the_process_ends(self):
        game = self.games.start("r5apex.exe")
        first = self.probe.scan_until(lambda r: identities(r, "apex"))
        self.assertEqual(identities(first, "apex"), [game.identity()])
        self.assertEqual(identities(self.probe.scan(), "apex"), [game.identity()])

        self.games.stop(game)
        self.probe.scan_until(lambda r: not identities(r, "apex"))

        # The same name started again is a new process instance.
        again = self.games.start("r5apex.exe")
        result = self.probe.scan_until(lambda r: identities(r, "apex"))
        self.assertEqual(identities(result, "apex"), [again.identity()])
        self.assertNotEqual(again.identity(), game.identity())


class NoLeakTest(unittest.TestCase):
    """Scan after scan, while games start and end, leaves no handle or descriptor open."""

    ROUNDS = 4
    SCANS_PER_ROUND = 25
    # A short name, one longer than the 15 bytes Linux keeps, and a game of several processes.
    NAMES = ("cs2.exe", "VALORANT-Win64-Shipping.exe", "dota2.exe", "dota2.exe")

    def setUp(self):
        self.games = FakeGames.from_environment(self)
        self.probe = Probe(self)

    def _round(self):
        started = [self.games.start(name) for name in self.NAMES]
        pids = {game.pid for game in started}
        self.probe.scan_until(lambda r: len(games_of(r, pids)) == len(started))
        for _ in range(self.SCANS_PER_ROUND):
            self.assertTrue(self.probe.scan()["ok"])
        # Killed but not yet collected: natively a zombie under a catalogued name, which
        # the scan lists by name and then fails to open.
        for game in started[:2]:
            os.kill(game.unix_pid, signal.SIGKILL)
        ended = {game.pid for game in started[:2]}
        self.probe.scan_until(lambda r: not games_of(r, ended))
        for game in started:
            self.games.stop(game)
        self.probe.scan_until(lambda r: not games_of(r, pids))

    def test_handle_count_comes_back_after_scans_while_games_come_and_go(self):
        # The first round settles whatever the system sets up once for a process.
        self._round()
        before = self.probe.open_handles()
        for _ in range(self.ROUNDS):
            self._round()
        self.assertEqual(self.probe.open_handles(), before)


class NativeScanOfWineGamesTest(unittest.TestCase):
    """The Linux scanner recognises Windows programs that Wine runs."""

    def setUp(self):
        self.games = FakeGames.from_environment(self)
        if self.games.windows_build or not self.games.can_start_under_wine():
            self.skipTest("needs the native build, Wine, WINEPREFIX and the Windows fake game")
        self.probe = Probe(self)

    def test_windows_programs_under_wine_are_found_by_their_windows_names(self):
        short = self.games.start_under_wine("Dota2.exe")
        # Wine names the process after the Windows program; Linux keeps 15 bytes of it.
        long = self.games.start_under_wine("Valorant-Win64-Shipping.exe")
        pids = {short.pid, long.pid}

        result = self.probe.scan_until(lambda r: len(games_of(r, pids)) == 2)
        self.assertEqual(games_of(result, pids), {short.pid: "dota2", long.pid: "valorant"})
        self.assertEqual(identities(result, "dota2"), [linux_identity(short.pid)])
        self.assertEqual(identities(result, "valorant"), [linux_identity(long.pid)])

        self.games.stop(long)
        self.probe.scan_until(lambda r: not identities(r, "valorant"))


if __name__ == "__main__":
    unittest.main()
